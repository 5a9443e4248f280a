/*
 * Writes text between double quotes, decoding it one UTF-8 character at a time with ICU. Quotes,
 * backslashes and a few controls get short escapes, other unprintable characters get their
 * hexadecimal code point, and the rest is copied as its original bytes.
 */
#include "kit/text/quoted.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace kit::text {

namespace {
bool printable(UChar32 c, const QuoteOptions& o) {
  // The ASCII space is a U_SPACE_SEPARATOR too, so it has to pass here before escape_blanks can
  // apply to it.
  if (c == ' ') return true;
  switch (u_charType(c)) {
  case U_SPACE_SEPARATOR: return !o.escape_blanks;
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR: return false;
  default: return true;
  }
}
}  // namespace

void append_quoted(std::string& out, std::string_view s, QuoteOptions options) {
  out.push_back('"');
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past one character and sets c negative for ill-formed bytes, so start to i spans the
    // source bytes of c.
    U8_NEXT(p, i, n, c);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case 0: out += "\\0"; break;
    default:
      if (c < 0) {
        out += "\\u{fffd}";  // not UTF-8; show the replacement character
      } else if (!printable(c, options) || (options.escape_marks && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))) {
        // Combining marks are shown by code point so that they stay visible.
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view s, QuoteOptions options) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s, options);
  return out;
}

}  // namespace kit::text
