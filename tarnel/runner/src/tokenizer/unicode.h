// Character facts the tokenizer components need, from ICU, with the
// definitions the reference library uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/text/unicode.h"

namespace tarnel::runner::tokenizer {

using kit::text::append_utf8;

// Decodes the scalar value at `i` of valid UTF-8 and advances `i`.
char32_t next_char(std::string_view s, std::size_t& i);
std::size_t char_len(unsigned char lead);
std::size_t utf8_len(char32_t c);

bool is_white_space(char32_t c);      // the White_Space property
bool is_alphanumeric(char32_t c);     // Alphabetic or numeric (N*)
bool is_numeric(char32_t c);          // general category N*
bool is_punctuation(char32_t c);      // general category P*
bool is_mark_nonspacing(char32_t c);  // Mn
bool is_other(char32_t c);            // C* (Cc, Cf, Cs, Co, Cn)
bool is_word_char(char32_t c);        // \w of the reference's regexes

// The full lower-case mapping of one character, without context.
std::u32string to_lower(char32_t c);

}  // namespace tarnel::runner::tokenizer
