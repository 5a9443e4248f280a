// One line of text from outside: the form in which a received field (a page
// address, a name, a role) is written into a line-framed text, so that it can
// never start a line of its own, whatever line splitter reads that text.
//
// A separator is a White_Space character or one of U+001C-U+001E, the
// information separators that line splitters such as Python's
// `str.splitlines` also treat as line boundaries; together they cover every
// Unicode line boundary (LF, CR, VT, FF, U+001C-U+001E, U+0085, U+2028,
// U+2029).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kit::text {

// The byte length of the separator that starts at byte `i`, or 0 (also for
// bytes that are not well-formed UTF-8).
std::size_t separator_length(std::string_view s, std::size_t i);

// The byte length of the line boundary (LF, CR, VT, FF, U+001C-U+001E,
// U+0085, U+2028, U+2029) that starts at byte `i`, or 0.
std::size_t line_boundary_length(std::string_view s, std::size_t i);

// Every run of separators becomes one space, none at the ends; everything
// else is copied as raw bytes. The result holds no line boundary.
std::string one_line(std::string_view text);

// True for a nonempty text of ASCII letters, digits, "-" and "_" only: a
// word that can stand bare in a line without spelling anything else.
bool is_plain_token(std::string_view text);

// A word the browser names (a role, a state, a kind) as a line writes it:
// bare when it is a plain token, else its one-line form as a JSON string.
std::string word_field(std::string_view text);

// A value the browser names inside a line of "key=value" words (an id, an
// address, a time): bare when it is one nonempty word holding no separator
// and no double quote, else its one-line form as a JSON string, so that it
// can never spell a field of its own.
std::string value_word(std::string_view text);

}  // namespace kit::text
