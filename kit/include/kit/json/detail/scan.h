// The byte scan under the reader's strings: string bodies are scanned a
// block at a time for the bytes that need a closer look (the quote, the
// backslash, control characters and the first byte of every multi-byte
// sequence, which is validated as it is met, so a string is read in one pass).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kit::json::detail {

constexpr std::size_t kBlock = 16;

inline bool needs_look(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// Offset of the first byte in p[0, 16) that needs a look; 16 when none does.
inline std::size_t first_to_look(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes >= 0x80 are negative, so one test finds them
  // together with the control characters.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
  return mask == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(mask));
}
#else
// Word at a time: the classic zero-byte and less-than tests, exact for the
// lowest flagged byte, which is the only one used.
inline std::size_t first_to_look_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const std::uint64_t flags = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w;
  const std::uint64_t hit = flags & highs;
  if (hit == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(hit)) / 8;
  else return static_cast<std::size_t>(std::countl_zero(hit)) / 8;
}
inline std::size_t first_to_look(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::size_t a = first_to_look_word(w);
  if (a < 8) return a;
  std::memcpy(&w, p + 8, 8);
  return 8 + first_to_look_word(w);
}
#endif

}  // namespace kit::json::detail
