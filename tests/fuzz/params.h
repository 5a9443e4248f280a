// The first line of a structured fuzz input: a few numbers and a free text,
// "N1 N2 ... rest". Words that are not numbers leave the default; the rest of
// the line after the numbers is the text. Seeds stay readable and mutations
// move both the budgets and the text.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace fuzz {

struct Input {
  std::string_view first_line;
  std::string_view body;
};

// The input cut at its first line feed; no line feed: all of it is the body.
inline Input split_first_line(std::string_view input) {
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return {{}, input};
  return {input.substr(0, newline), input.substr(newline + 1)};
}

// Reads up to `count` leading numbers of `line` into `out`; returns the text
// after them.
inline std::string_view read_numbers(std::string_view line, std::uint64_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size()) break;
    out[i] = value;
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  }
  return line;
}

inline std::uint64_t clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace fuzz
