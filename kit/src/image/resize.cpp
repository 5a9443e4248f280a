// Separable Lanczos3 resampling in fixed point. Each axis gets its taps once
// (first source index, count, weights); a horizontal pass then a vertical
// pass apply them, so the cost is linear in the pixels touched. Weights are
// normalised per output pixel, which renormalises the taps that fall past an
// edge. Samples go through an 8-bit image between the passes.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

#include "kit/image/image.h"

namespace kit::image {
namespace {

constexpr int precision_bits = 32 - 8 - 2;  // room for 8-bit samples times weights above 1
constexpr double lanczos_support = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return x > -lanczos_support && x < lanczos_support ? sinc(x) * sinc(x / 3.0) : 0.0; }

struct Taps {
  std::size_t per_pixel = 0;         // stride of `weights`
  std::vector<std::uint32_t> first;  // first source index per output index
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the kernel so that it low-passes at the new rate.
  const double filter_scale = std::max(scale, 1.0);
  const double support = lanczos_support * filter_scale;
  Taps t;
  t.per_pixel = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(t.per_pixel * out, 0);
  std::vector<double> k(t.per_pixel);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(center + support + 0.5), in);
    const auto n =
        static_cast<std::size_t>(std::clamp<std::int64_t>(hi - lo, 0, static_cast<std::int64_t>(t.per_pixel)));
    double total = 0;
    for (std::size_t x = 0; x < n; ++x) {
      k[x] = lanczos3((static_cast<double>(x) + static_cast<double>(lo) - center + 0.5) / filter_scale);
      total += k[x];
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = static_cast<std::uint32_t>(n);
    auto* w = &t.weights[i * t.per_pixel];
    for (std::size_t x = 0; x < n; ++x) {
      const double v = total != 0 ? k[x] / total : 0;
      w[x] = static_cast<std::int32_t>(std::lround(v * (1 << precision_bits)));
    }
  }
  return t;
}

std::uint8_t clip8(std::int32_t v) {
  v >>= precision_bits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

template <int C>
void horizontal(const std::uint8_t* src, std::uint32_t in_w, std::uint32_t rows, const Taps& t, std::uint8_t* dst,
                std::uint32_t out_w) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = src + std::size_t{y} * in_w * C;
    std::uint8_t* out = dst + std::size_t{y} * out_w * C;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::int32_t* w = &t.weights[x * t.per_pixel];
      const std::uint8_t* p = row + std::size_t{t.first[x]} * C;
      std::int32_t acc[C];
      for (int c = 0; c < C; ++c) acc[c] = 1 << (precision_bits - 1);
      for (std::uint32_t k = 0; k < t.count[x]; ++k, p += C)
        for (int c = 0; c < C; ++c) acc[c] += p[c] * w[k];
      for (int c = 0; c < C; ++c) out[std::size_t{x} * C + c] = clip8(acc[c]);
    }
  }
}

void vertical(const std::uint8_t* src, std::size_t stride, const Taps& t, std::uint8_t* dst, std::uint32_t out_h) {
  // Row by row over whole rows: the inner loop runs along contiguous bytes.
  std::vector<std::int32_t> acc(stride);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    std::fill(acc.begin(), acc.end(), 1 << (precision_bits - 1));
    const std::int32_t* w = &t.weights[y * t.per_pixel];
    for (std::uint32_t k = 0; k < t.count[y]; ++k) {
      const std::uint8_t* row = src + (std::size_t{t.first[y]} + k) * stride;
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += row[i] * wk;
    }
    std::uint8_t* out = dst + std::size_t{y} * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] = clip8(acc[i]);
  }
}

std::uint8_t mul255(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t t = a * b + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Colour weighted by alpha, so transparent pixels lend no colour to their
// neighbours. Returns false (and leaves the pixels) when all are opaque.
bool premultiply(std::vector<std::uint8_t>& px) {
  bool any = false;
  for (std::size_t i = 3; i < px.size(); i += 4) any |= px[i] != 255;
  if (!any) return false;
  for (std::size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 3; ++c) px[i + c] = mul255(px[i + c], px[i + 3]);
  return true;
}

// A fully transparent pixel keeps whatever colour the filter left: it is
// not shown, and the common imaging libraries leave it so too.
void unpremultiply(std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const std::uint32_t a = px[i + 3];
    if (a == 255 || a == 0) continue;
    for (int c = 0; c < 3; ++c)
      px[i + c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(px[i + c] * 255u / a, 255));
  }
}

}  // namespace

Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  assert(std::uint64_t{x} + width <= image.width && std::uint64_t{y} + height <= image.height);
  Image out{width, height, image.channels, {}};
  out.pixels.resize(out.stride() * height);
  const std::size_t c = static_cast<std::size_t>(image.channels);
  for (std::uint32_t r = 0; r < height; ++r)
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} + r) * image.stride() + x * c),
                out.stride(), out.pixels.begin() + static_cast<std::ptrdiff_t>(r * out.stride()));
  return out;
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  assert(width > 0 && height > 0 && image.width > 0 && image.height > 0);
  const bool rgba = image.channels == Channels::rgba;
  const int c = rgba ? 4 : 3;
  std::vector<std::uint8_t> src = image.pixels;
  const bool premultiplied = rgba && premultiply(src);
  std::uint32_t w = image.width;
  if (width != image.width) {
    const Taps t = make_taps(image.width, width);
    std::vector<std::uint8_t> dst(std::size_t{width} * image.height * static_cast<std::size_t>(c));
    if (rgba)
      horizontal<4>(src.data(), image.width, image.height, t, dst.data(), width);
    else
      horizontal<3>(src.data(), image.width, image.height, t, dst.data(), width);
    src = std::move(dst);
    w = width;
  }
  if (height != image.height) {
    const Taps t = make_taps(image.height, height);
    const std::size_t stride = std::size_t{w} * static_cast<std::size_t>(c);
    std::vector<std::uint8_t> dst(stride * height);
    vertical(src.data(), stride, t, dst.data(), height);
    src = std::move(dst);
  }
  if (premultiplied) unpremultiply(src);
  return Image{width, height, image.channels, std::move(src)};
}

}  // namespace kit::image
