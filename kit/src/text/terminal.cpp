#include "kit/text/terminal.h"

#include <fmt/format.h>

#include <iterator>

#include "kit/text/unicode.h"

namespace kit::text {

std::string terminal_text(std::string_view s, TerminalLines lines) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(s, i);
    if ((c == '\n' || c == '\t') && lines == TerminalLines::many) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == U'\uFFFD') {
      out += "\xEF\xBF\xBD";  // also what stands for bytes that are not UTF-8
    } else {
      out.append(s, start, i - start);
    }
  }
  return out;
}

}  // namespace kit::text
