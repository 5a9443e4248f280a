// UTF-8 validity: strict (no overlong forms, no surrogates, nothing past
// U+10FFFF), with a fast path for ASCII.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::text {

bool is_valid_utf8(std::string_view bytes);
// The length of the longest valid prefix: where the first invalid sequence
// begins, or the size when all is valid.
std::size_t valid_utf8_length(std::string_view bytes);
// Nothing for valid text; otherwise the one wording used wherever outside
// bytes must be UTF-8: "invalid UTF-8 sequence of {n} bytes at byte offset
// {k}", n counting the lead byte and the continuation bytes that fit it.
std::optional<std::string> describe_invalid_utf8(std::string_view bytes);
// The bytes with every byte that starts no valid sequence replaced by U+FFFD:
// for showing outside bytes (a file name) where only text may go.
std::string to_utf8_lossy(std::string_view bytes);

// The length of `bytes` without a last sequence that is cut short: a lead
// byte and fitting continuation bytes that more bytes could complete. For
// text arriving in pieces, such a tail waits for the next piece.
std::size_t complete_utf8_length(std::string_view bytes);

// The length of the valid multi-byte sequence that starts at `s` (whose first
// byte is 0x80 or above) and ends before `e`; 0 when it is not valid.
inline std::size_t utf8_sequence_length(const unsigned char* s, const unsigned char* e) {
  const unsigned c = *s;
  std::size_t n;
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
    return 0;
  }
  if (static_cast<std::size_t>(e - s) <= n) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i <= n; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  return n + 1;
}

// Command-line arguments as UTF-8 texts, in order. The first argument that
// is not valid UTF-8 fails the whole list with "arguments must be valid UTF-8".
std::expected<std::vector<std::string>, std::string> decode_utf8_arguments(std::span<const char* const> args);

}  // namespace kit::text
