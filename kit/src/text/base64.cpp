/*
 * Converts between bytes and padded Base64 with the + and / alphabet. Encoding turns three bytes
 * into four characters through a 24-bit value, and decoding reverses this by way of a lookup
 * table. Decoding is strict: line breaks, spaces and missing padding give nullopt, while empty
 * text gives an empty string.
 */
#include "kit/text/base64.h"

#include <array>

namespace kit::text {

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole quads: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4D616E, whose six-bit groups 19, 22, 5 and 46 become "TWFu".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes are left, with zero bits filling the gap: "M" gives 0x4D0000, groups 19 and
  // 16, so "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

// The value of each Base64 character; -1 for every other byte.
constexpr std::array<signed char, 256> decode_table = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<signed char>(i);
    t['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

int digit(char c) { return decode_table[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  // Every quad but the last has no padding; checked four digits at a time.
  const std::size_t body = text.empty() ? 0 : text.size() - 4;
  for (std::size_t i = 0; i < body; i += 4) {
    const int a = digit(text[i]), b = digit(text[i + 1]), c = digit(text[i + 2]), d = digit(text[i + 3]);
    // -1 has its sign bit set, so a single bad digit makes the whole OR negative. '=' is also -1
    // in the table, which refuses padding before the last quad.
    if ((a | b | c | d) < 0) return std::nullopt;
    const unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 | static_cast<unsigned>(c) << 6 |
                       static_cast<unsigned>(d);
    *o++ = static_cast<char>(v >> 16 & 0xFF);
    *o++ = static_cast<char>(v >> 8 & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  if (!text.empty()) {
    const std::size_t i = body;
    // Only the last pad places are read as zero. In "ab=c" pad is 1, so the '=' in third place
    // still goes through digit and is refused.
    const std::size_t pad = (text[i + 3] == '=') + (text[i + 2] == '=');
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : digit(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    *o++ = static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) *o++ = static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) *o++ = static_cast<char>(v & 0xFF);
  }
  // Drops the bytes that padding stood for: "TQ==" reserves 3 and keeps 1.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace kit::text
