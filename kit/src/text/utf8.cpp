/*
 * Validates UTF-8 and reports or replaces what is ill-formed. valid_utf8_length finds the offset
 * of the first bad sequence, and the yes-or-no test, the error text, the lossy conversion and the
 * argument decoder build on it. complete_utf8_length looks only at the tail, to leave out a last
 * character that is cut off.
 */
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
    const std::size_t n = utf8_sequence_length(s, e);
    if (n == 0) return static_cast<std::size_t>(s - b);
    s += n;
  }
  return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_length(bytes) == bytes.size(); }

std::optional<std::string> describe_invalid_utf8(std::string_view bytes) {
  const std::size_t at = valid_utf8_length(bytes);
  if (at == bytes.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[at]);
  // The lead byte caps how many bytes the message counts, and the loop below stops at the first
  // byte that is not a continuation: E2 82 41 is reported as 2 bytes.
  const std::size_t expected = lead >= 0xF0 && lead <= 0xF4   ? 4
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                                                              : 1;
  std::size_t n = 1;
  while (n < expected && at + n < bytes.size() && (static_cast<unsigned char>(bytes[at + n]) & 0xC0) == 0x80) ++n;
  return "invalid UTF-8 sequence of " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + " at byte offset " +
         std::to_string(at);
}

std::size_t complete_utf8_length(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  // A cut-off character has at most three bytes present, so looking further back is pointless.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const unsigned c = s[size - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // A lead byte needing more than the `back` bytes present, whose present
    // bytes fit it: padding the rest with valid continuations makes it whole.
    const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (needed <= back) return size;
    unsigned char padded[4] = {s[size - back], 0x80, 0x80, 0x80};
    for (std::size_t i = 1; i < back; ++i) padded[i] = s[size - back + i];
    // 0xE0 needs a second byte of at least 0xA0 and 0xF0 one of at least 0x90; padding with 0x80
    // would make these lone leads look ill-formed.
    if (back == 1) padded[1] = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    // A tail of E2 82 is padded to E2 82 80, which is whole, so both bytes are left out. ED A0
    // stays in the count, because no further byte could complete it.
    return utf8_sequence_length(padded, padded + needed) == needed ? size - back : size;
  }
  // Reached when the input is empty or the bytes looked at are all continuations.
  return size;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::size_t at = valid_utf8_length(bytes);
  if (at == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, at));
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* e = s + bytes.size();
  while (at < bytes.size()) {
    if (s[at] < 0x80) {
      out.push_back(static_cast<char>(s[at++]));
      continue;
    }
    if (const std::size_t n = utf8_sequence_length(s + at, e)) {
      out.append(bytes.substr(at, n));
      at += n;
    } else {
      // One U+FFFD for each rejected byte, so a cut-off E2 82 at the end gives two.
      out.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> decode_utf8_arguments(std::span<const char* const> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const char* a : args) {
    // Each pointer must be non-null and its string null-terminated.
    std::string_view v(a);
    if (!is_valid_utf8(v)) return std::unexpected(std::string("arguments must be valid UTF-8"));
    out.emplace_back(v);
  }
  return out;
}

}  // namespace kit::text
