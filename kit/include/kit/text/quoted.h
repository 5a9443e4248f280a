// The quoted form of a received text inside a message: between double quotes,
// with \" \\ \t \r \n \0 escapes and \u{hex} for other characters that do not
// print (controls, format characters, separators other than the space).
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

struct QuoteOptions {
  bool escape_blanks = true;  // space separators other than U+0020 (no-break, ideographic...)
  bool escape_marks = true;   // combining marks (Grapheme_Extend)
};

std::string quoted(std::string_view utf8, QuoteOptions options = {});
void append_quoted(std::string& out, std::string_view utf8, QuoteOptions options = {});

}  // namespace kit::text
