/*
 * Turns text into single-line output. one_line collapses runs of separators, while word_field and
 * value_word return their input bare if it passes their test and otherwise collapse it and escape
 * it through the JSON writer. separator_length decides what counts as a separator by adding three
 * control bytes to white_space_length.
 */
#include "kit/text/one_line.h"

#include <algorithm>

#include "kit/json/writer.h"
#include "kit/text/unicode.h"

namespace kit::text {

std::size_t separator_length(std::string_view s, std::size_t i) {
  if (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // These three control bytes lack the White_Space property, so white_space_length would report
    // 0 for them.
    if (c >= 0x1C && c <= 0x1E) return 1;
  }
  return white_space_length(s, i);
}

std::size_t line_boundary_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E)) return 1;
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085, then U+2028 and U+2029, as UTF-8 bytes; at() gives 0 past the end, so a cut-off
  // sequence matches nothing.
  if (c == 0xC2 && at(1) == 0x85) return 2;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  return 0;
}

std::string one_line(std::string_view text) {
  // Every page string passes through here: runs between separators are
  // appended whole as raw bytes, nothing is decoded.
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the current run of other characters
  auto flush = [&](std::size_t end) {
    // Skipping empty runs keeps leading, trailing and repeated separators from adding spaces: " a
    // b " gives "a b".
    if (run == end) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(run, end - run));
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = separator_length(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    flush(i);
    i += n;
    run = i;
  }
  flush(text.size());
  return out;
}

bool is_plain_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string word_field(std::string_view text) {
  if (is_plain_token(text)) return std::string(text);
  std::string out;
  kit::json::append_escaped(out, one_line(text));
  return out;
}

std::string value_word(std::string_view text) {
  bool bare = !text.empty() && text.find('"') == std::string_view::npos;
  // Looser than word_field: "a/b" stays bare here, while "a b" is escaped.
  for (std::size_t i = 0; bare && i < text.size(); ++i) bare = separator_length(text, i) == 0;
  if (bare) return std::string(text);
  std::string out;
  kit::json::append_escaped(out, one_line(text));
  return out;
}

}  // namespace kit::text
