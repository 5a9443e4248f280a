// The text rules of stored settings: control characters are C0, DEL and C1
// (U+0000 to U+001F, U+007F to U+009F); blank means empty once Unicode white
// space is trimmed from both ends.
#pragma once

#include <string_view>

#include "kit/text/unicode.h"

namespace ilvo::models::agent {

// C1 code points are encoded C2 80 to C2 9F.
inline bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

inline bool is_blank(std::string_view s) { return kit::text::trim(s).empty(); }

inline bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (kit::text::is_white_space(kit::text::next_char(s, i))) return true;
  return false;
}

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace ilvo::models::agent
