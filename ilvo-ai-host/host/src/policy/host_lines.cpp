#include "ilvo/host/host_lines.h"

#include <algorithm>
#include <string>

#include "kit/text/one_line.h"
#include "kit/text/unicode.h"

namespace ilvo::host::host_line {

namespace {

constexpr std::size_t longest_word = std::ranges::max(words, {}, [](std::string_view w) { return w.size(); }).size();

}  // namespace

std::string start_as_read(std::string_view line, std::size_t chars) {
  std::string out;
  bool space = false;
  std::size_t n_chars = 0;
  for (std::size_t i = 0; i < line.size() && n_chars <= chars;) {
    if (const std::size_t n = kit::text::separator_length(line, i)) {
      i += n;
      space = !out.empty();
      continue;
    }
    const char32_t c = kit::text::next_char(line, i);
    if (kit::text::is_invisible(c)) continue;
    if (space) {
      out += ' ';
      ++n_chars;
    }
    space = false;
    kit::text::append_utf8(out, kit::text::fold_width(c));
    ++n_chars;
  }
  if (space) out += ' ';
  return out;
}

bool starts_like_host_line(std::string_view line) {
  // One character past the longest word shows whether a word ends there.
  const std::string start = start_as_read(line, longest_word);
  return std::ranges::any_of(words, [&](std::string_view word) {
    return start.starts_with(word) && (start.size() == word.size() || start[word.size()] == ' ');
  });
}

}  // namespace ilvo::host::host_line
