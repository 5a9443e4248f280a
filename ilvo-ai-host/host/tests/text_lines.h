// A text cut at every Unicode line boundary, as a reader that honours them
// all (Python's str.splitlines among them) would cut it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/text/one_line.h"

namespace ilvo::host::test {

inline std::vector<std::string> lines_at_every_boundary(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = kit::text::line_boundary_length(text, i)) {
      lines.push_back(std::move(line));
      line.clear();
      i += n;
      continue;
    }
    line += text[i++];
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace ilvo::host::test
