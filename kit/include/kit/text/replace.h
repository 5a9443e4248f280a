// Every occurrence of a text replaced, left to right, never inside what a
// replacement wrote.
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

// An empty `from` matches nothing.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace kit::text
