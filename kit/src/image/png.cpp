// The PNG codec over libpng. Decoding uses the simplified API, which turns
// every PNG colour type and depth into 8-bit RGB(A); encoding uses the full
// API for control over filters and the zlib level. libpng reports errors by
// longjmp, so the functions that call setjmp hold no objects with
// destructors.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "kit/image/image.h"

namespace kit::image {

std::string_view ImageError::message() const {
  switch (kind) {
    case ImageErrorKind::decode:
      return "Could not decode the PNG image.";
    case ImageErrorKind::encode:
      return "Could not encode the PNG image.";
    case ImageErrorKind::too_large:
      return "The image has too many pixels.";
  }
  return "Could not process the image.";
}

std::string ImageError::to_string() const { return cause.empty() ? std::string(message()) : cause; }

std::expected<Image, ImageError> decode_png(std::string_view bytes, DecodeAs as, std::uint64_t max_pixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0)
    return std::unexpected(ImageError{ImageErrorKind::decode, png.message});
  const bool alpha = as == DecodeAs::rgba || (as == DecodeAs::as_stored && (png.format & PNG_FORMAT_FLAG_ALPHA) != 0);
  if (std::uint64_t{png.width} * png.height > max_pixels) {
    png_image_free(&png);
    return std::unexpected(ImageError{ImageErrorKind::too_large, {}});
  }
  Image out;
  out.width = png.width;
  out.height = png.height;
  out.channels = alpha ? Channels::rgba : Channels::rgb;
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  try {
    out.pixels.resize(out.stride() * out.height);
  } catch (const std::bad_alloc&) {
    png_image_free(&png);
    return std::unexpected(ImageError{ImageErrorKind::too_large, {}});
  }
  // A background is needed only when alpha is dropped: composite on black,
  // as a viewer without transparency would show the stored colours.
  png_color background{0, 0, 0};
  if (png_image_finish_read(&png, &background, out.pixels.data(), static_cast<png_int_32>(out.stride()), nullptr) == 0)
    return std::unexpected(ImageError{ImageErrorKind::decode, png.message});
  return out;
}

namespace {

struct Sink {
  std::string* out;
  char message[128];
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}

void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::strncpy(sink->message, message, sizeof sink->message - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Returns false with sink->message set on failure. `rows` is preallocated.
bool write_png(const Image& image, Sink* sink, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, on_write, on_flush);
  png_set_IHDR(png, info, image.width, image.height, 8,
               image.channels == Channels::rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Speed over size: the fastest zlib level; the Up filter alone keeps the
  // flat areas of screenshots small at almost no cost.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::string, ImageError> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.stride() * image.height)
    return std::unexpected(ImageError{ImageErrorKind::encode, "Image buffer does not match its size."});
  std::string out;
  out.reserve(image.pixels.size() / 4 + 1024);
  std::vector<png_bytep> rows(image.height);
  auto* base = const_cast<png_bytep>(image.pixels.data());
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = base + image.stride() * y;
  Sink sink{&out, {}};
  if (!write_png(image, &sink, rows.data()))
    return std::unexpected(ImageError{ImageErrorKind::encode, sink.message[0] ? sink.message : "out of memory"});
  return out;
}

}  // namespace kit::image
