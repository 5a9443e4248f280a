// Pixel sizes from image headers, without a codec: the input-budget estimate
// reads them from the first few kilobytes of inline images.
#include <cstdlib>

#include "kit/image/image.h"

namespace kit::image {
namespace {

class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  // Subtracts instead of adding so that a huge n cannot wrap: with 10 bytes, at 8 and n 4, 4 <= 2
  // fails.
  bool has(std::size_t at, std::size_t n) const { return at <= s_.size() && n <= s_.size() - at; }
  // The readers do no bounds check, so has() must cover the range first. The cast keeps 0xff at
  // 255 rather than sign-extending it.
  std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(s_[at]); }
  std::uint32_t le16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
  std::uint32_t le24(std::size_t at) const { return le16(at) | u8(at + 2) << 16; }
  std::uint32_t le32(std::size_t at) const { return le24(at) | u8(at + 3) << 24; }
  std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
  std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
  bool starts(std::size_t at, std::string_view tag) const {
    return has(at, tag.size()) && s_.substr(at, tag.size()) == tag;
  }

 private:
  std::string_view s_;
};

std::optional<Size> sized(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return Size{w, h};
}

std::optional<Size> png(const Bytes& b) {
  // The 8-byte signature and a 4-byte chunk length precede the tag at 12; the big-endian sides
  // follow it.
  if (!b.has(0, 24) || !b.starts(12, "IHDR")) return std::nullopt;
  return sized(b.be32(16), b.be32(20));
}

std::optional<Size> gif(const Bytes& b) {
  if (!b.has(0, 10)) return std::nullopt;
  return sized(b.le16(6), b.le16(8));
}

std::optional<Size> bmp(const Bytes& b) {
  if (!b.has(0, 18)) return std::nullopt;
  // The header's own size, just after the 14-byte file header, tells which layout follows.
  const std::uint32_t dib = b.le32(14);
  if (dib == 12) {  // OS/2 core header: 16-bit sides
    if (!b.has(18, 4)) return std::nullopt;
    return sized(b.le16(18), b.le16(20));
  }
  if (dib < 16 || !b.has(18, 8)) return std::nullopt;  // OS/2 2.x (16, 64) and Windows (40+) headers
  // A negative height marks rows stored top down.
  const auto height = static_cast<std::int32_t>(b.le32(22));
  const auto width = static_cast<std::int32_t>(b.le32(18));
  // INT32_MIN has no positive counterpart, so std::abs could not represent it; -480 simply becomes
  // 480.
  if (width < 0 || height == INT32_MIN) return std::nullopt;
  return sized(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height)));
}

std::optional<Size> webp(const Bytes& b) {
  if (b.starts(12, "VP8 ")) {
    // Frame tag (3 bytes), start code, then 14-bit sides with 2 scale bits.
    if (!b.has(20, 10) || b.u8(23) != 0x9d || b.u8(24) != 0x01 || b.u8(25) != 0x2a) return std::nullopt;
    // The mask drops the scale bits: 0x4140 gives 0x0140, or 320.
    return sized(b.le16(26) & 0x3fff, b.le16(28) & 0x3fff);
  }
  if (b.starts(12, "VP8L")) {
    if (!b.has(20, 5) || b.u8(20) != 0x2f) return std::nullopt;
    const std::uint32_t bits = b.le32(21);
    // Sides are stored less one, width in the low 14 bits: bits of 0x3fff mean 16384 by 1.
    return sized((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (b.starts(12, "VP8X")) {
    if (!b.has(20, 10)) return std::nullopt;
    return sized(b.le24(24) + 1, b.le24(27) + 1);
  }
  return std::nullopt;
}

bool is_sof(std::uint32_t marker) {
  // SOF0..SOF15 less DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

std::optional<Size> jpeg(const Bytes& b) {
  // Steps over the two-byte start marker that header_size() has already matched.
  std::size_t at = 2;
  for (;;) {
    if (!b.has(at, 1) || b.u8(at) != 0xff) return std::nullopt;
    while (b.has(at, 1) && b.u8(at) == 0xff) ++at;  // fill bytes
    if (!b.has(at, 1)) return std::nullopt;
    const std::uint32_t marker = b.u8(at++);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;           // image data before any frame
    if (!b.has(at, 2)) return std::nullopt;
    const std::uint32_t length = b.be16(at);
    // The length counts its own two bytes, so a smaller one is malformed.
    if (length < 2) return std::nullopt;
    if (is_sof(marker)) {
      if (!b.has(at, 7)) return std::nullopt;
      // Height is stored before width, after the length and a precision byte.
      return sized(b.be16(at + 5), b.be16(at + 3));
    }
    // A segment running past the supplied bytes makes the next has() fail, so a frame header
    // beyond the prefix yields no size.
    at += length;
  }
}

}  // namespace

// The signature alone picks the parser, and its answer is final: a truncated or malformed header
// gives nullopt with no other format tried.
std::optional<Size> header_size(std::string_view bytes) {
  const Bytes b(bytes);
  if (b.starts(0, "\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts(0, "\xff\xd8\xff")) return jpeg(b);
  if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) return gif(b);
  if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) return webp(b);
  if (b.starts(0, "BM")) return bmp(b);
  return std::nullopt;
}

}  // namespace kit::image
