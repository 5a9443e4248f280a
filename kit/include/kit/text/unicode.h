// Unicode text by scalar values: counting and cutting, White_Space trimming
// and splitting, the full lower- and upper-case mappings, letter and digit tests. Texts
// are UTF-8; invalid bytes count as one U+FFFD each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kit::text {

// The scalar value at byte `i`, advancing `i` past it.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

std::size_t char_count(std::string_view s);
// The first `n` scalar values (the whole text when it is shorter).
std::string_view prefix_chars(std::string_view s, std::size_t n);
// `s` when it has at most `max` scalar values; otherwise its first `max - 1`
// followed by "…", so the result has exactly `max` (nothing when max is 0).
std::string shorten(std::string_view s, std::size_t max);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The byte length of the White_Space character that starts at byte `i`, or 0
// (also for bytes that are not well-formed UTF-8, which are never white
// space): lets a scan copy everything else as raw bytes without decoding.
std::size_t white_space_length(std::string_view s, std::size_t i);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The pieces between runs of white space, none empty.
std::vector<std::string_view> split_white_space(std::string_view s);

// Letters are the Alphabetic property; digits are the numeric categories
// (Nd, Nl, No).
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Characters a reader does not see: general category Cf (zero-width
// spaces and joiners, bidi controls, the byte order mark) and the
// Default_Ignorable_Code_Point property (variation selectors, fillers).
bool is_invisible(char32_t c);
// A full- or half-width form (decomposition type wide or narrow) as the
// character it stands for ("Ａ" gives "A"); every other character as it is.
// Width only, no other compatibility folding and no case folding.
char32_t fold_width(char32_t c);

// The full lower-case mapping (one character may become several).
std::string to_lower(std::string_view s);
// ASCII letters only.
std::string to_ascii_lower(std::string_view s);
// Equal when ASCII letters are folded; other bytes compare as they are.
bool ascii_iequal(std::string_view a, std::string_view b);
// Appends the full lower-case mapping of one character: to_lower one
// character at a time, for callers that walk a text themselves.
void append_lower(std::string& out, char32_t c);

// The full upper-case mapping in the root locale, so one character may
// become several ("ß" gives "SS") and the dotless and dotted i both give "I".
std::string to_upper(std::string_view s);

}  // namespace kit::text
