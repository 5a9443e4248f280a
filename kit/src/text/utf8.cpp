#include "kit/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace kit::text {

std::size_t valid_utf8_length(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* s = b;
  const auto* e = s + bytes.size();
  while (s < e) {
    // Eight ASCII bytes at a time.
    while (e - s >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s, 8);
      if (w & 0x8080808080808080ull) break;
      s += 8;
    }
    if (s == e) break;
    const unsigned c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    int n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return static_cast<std::size_t>(s - b);
    }
    if (e - s <= n) return static_cast<std::size_t>(s - b);
    if (s[1] < lo || s[1] > hi) return static_cast<std::size_t>(s - b);
    for (int i = 2; i <= n; ++i)
      if ((s[i] & 0xC0) != 0x80) return static_cast<std::size_t>(s - b);
    s += n + 1;
  }
  return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_length(bytes) == bytes.size(); }

std::expected<std::vector<std::string>, std::string> decode_utf8_arguments(std::span<const char* const> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const char* a : args) {
    std::string_view v(a);
    if (!is_valid_utf8(v)) return std::unexpected(std::string("arguments must be valid UTF-8"));
    out.emplace_back(v);
  }
  return out;
}

}  // namespace kit::text
