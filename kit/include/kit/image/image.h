// Raster images for models: reading the pixel size from a file's header
// (PNG, JPEG, GIF, WebP, BMP; no decoding), the PNG codec, cropping and a
// separable Lanczos3 resize. Pixels are 8-bit RGB or RGBA, rows top down,
// unpadded; RGBA is straight (not premultiplied) alpha.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::image {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The width and height written in the header of a PNG (IHDR), JPEG (the
// first SOFn frame, past any EXIF or other segments), GIF (logical screen),
// WebP (VP8, VP8L or VP8X) or BMP, recognised by signature. `bytes` may be
// only the start of the file. Nothing when the format is unknown, the header
// lies beyond the given bytes, or a side is zero.
std::optional<Size> header_size(std::string_view bytes);

enum class Channels : std::uint8_t { rgb = 3, rgba = 4 };

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Channels channels = Channels::rgb;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes

  std::size_t stride() const { return std::size_t{width} * static_cast<std::size_t>(channels); }
};

enum class ImageErrorKind : std::uint8_t { decode, encode, too_large };

struct ImageError {
  ImageErrorKind kind = ImageErrorKind::decode;
  std::string cause;  // the codec's own words, when it gave any

  std::string_view message() const;
  // The codec's message alone when there is one: callers quote it as "the
  // decoder's message".
  std::string to_string() const;
};

// What a decoded image keeps: RGB (any alpha is dropped) or RGBA (opaque
// when the file has none) always, or RGBA only when the file has
// transparency (an alpha channel or a tRNS chunk).
enum class DecodeAs : std::uint8_t { rgb, rgba, as_stored };

// Any PNG (palette, grey, 16-bit, interlaced) as 8-bit samples, without
// gamma or colour-space conversion. Images above
// max_pixels (width * height) are refused before their pixels are allocated.
inline constexpr std::uint64_t default_max_pixels = std::uint64_t{1} << 28;
std::expected<Image, ImageError> decode_png(std::string_view bytes, DecodeAs as = DecodeAs::as_stored,
                                            std::uint64_t max_pixels = default_max_pixels);

// A lossless PNG of the image, written fast (zlib level 1).
std::expected<std::string, ImageError> encode_png(const Image& image);

// The rectangle (x, y, width, height), which must lie inside the image.
Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The image (not empty) resampled to width x height (each at least 1) with a Lanczos
// filter of three lobes, widened by the scale factor when shrinking so every
// source pixel contributes; taps past the edges are dropped and the rest
// renormalised. Transparent pixels are weighted by their alpha.
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace kit::image
