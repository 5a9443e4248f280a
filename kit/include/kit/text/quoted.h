// The quoted form of a received text inside a message: between double quotes,
// with \" \\ \t \r \n \0 escapes and \u{hex} for other characters that do not
// print (controls, format characters, separators other than the space).
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

std::string quoted(std::string_view utf8);
void append_quoted(std::string& out, std::string_view utf8);

}  // namespace kit::text
