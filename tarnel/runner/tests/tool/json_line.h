// A text line of the tokenizer tool: one JSON string, read as the
// reference's callers hand their text to it. Their strings are UTF-16, and a
// lone surrogate in one reaches the reference as U+FFFD; so a `\u` escape of
// a lone surrogate reads as U+FFFD here. Only these lines: the JSON reader
// itself refuses such escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/json/json.h"

namespace tarnel::runner::tool {

// The code unit of a `\uXXXX` escape at `at`, if one is there.
inline std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// The line with each escape of a lone surrogate as the escape of U+FFFD.
inline std::string lone_surrogates_replaced(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i++];
      continue;
    }
    const std::optional<unsigned> u = hex4(line, i);
    if (!u || *u < 0xD800 || *u > 0xDFFF) {
      out.append(line.substr(i, 2));  // any other escape, kept whole
      i += 2;
      continue;
    }
    const std::optional<unsigned> next = *u <= 0xDBFF ? hex4(line, i + 6) : std::nullopt;
    if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
      out.append(line.substr(i, 12));  // a pair
      i += 12;
      continue;
    }
    out += "\\uFFFD";
    i += 6;
  }
  return out;
}

inline auto read_text_line(std::string_view line) {
  return kit::json::from_text<std::string>(lone_surrogates_replaced(line));
}

}  // namespace tarnel::runner::tool
