// The PNG codec over libpng's full API. Decoding turns every colour type and
// depth into 8-bit RGB(A) by plain sample conversion, with no gamma or colour
// work, as image libraries and the pass-through of unscaled screenshots
// treat the samples (the simplified API would take 16-bit files without a
// gAMA chunk as linear light). libpng reports errors by longjmp, so the
// functions that call setjmp hold no objects with destructors.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "kit/image/image.h"
#include "kit/sys/library.h"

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

namespace {

// libpng, loaded by the first encode or decode: linked directly, it (and
// zlib) would be relocated at the start of every program that links kit,
// though most runs never touch an image. The codec's entry points report a
// library that does not load as their error.
#define KIT_PNG_FUNCTIONS(X) \
  X(create_info_struct)      \
  X(create_read_struct)      \
  X(create_write_struct)     \
  X(destroy_read_struct)     \
  X(destroy_write_struct)    \
  X(error)                   \
  X(get_color_type)          \
  X(get_error_ptr)           \
  X(get_image_height)        \
  X(get_image_width)         \
  X(get_io_ptr)              \
  X(get_rowbytes)            \
  X(get_valid)               \
  X(longjmp)                 \
  X(read_end)                \
  X(read_image)              \
  X(read_info)               \
  X(read_update_info)        \
  X(set_IHDR)                \
  X(set_add_alpha)           \
  X(set_compression_level)   \
  X(set_expand)              \
  X(set_filter)              \
  X(set_gray_to_rgb)         \
  X(set_interlace_handling)  \
  X(set_longjmp_fn)          \
  X(set_read_fn)             \
  X(set_scale_16)            \
  X(set_strip_alpha)         \
  X(set_user_limits)         \
  X(set_write_fn)            \
  X(write_end)               \
  X(write_image)             \
  X(write_info)

struct PngApi {
#define X(name) decltype(&::png_##name) name = nullptr;
  KIT_PNG_FUNCTIONS(X)
#undef X
};

struct LoadedPng {
  PngApi api;
  std::string error;  // empty once loaded
};

LoadedPng load_png() {
  LoadedPng l;
  kit::sys::Library lib("libpng16.so.16", "libpng");
#define X(name) lib.bind(l.api.name, "png_" #name);
  KIT_PNG_FUNCTIONS(X)
#undef X
  l.error = lib.error();
  return l;
}

const LoadedPng& loaded_png() {
  static const LoadedPng loaded = load_png();  // thread-safe, once
  return loaded;
}

const PngApi& api() { return loaded_png().api; }

struct Sink {
  std::string* out;
  char message[128];
};

struct Source {
  const char* data;
  std::size_t size;
  std::size_t at;
  char message[128];
};

void on_read(png_structp png, png_bytep data, png_size_t n) {
  auto* src = static_cast<Source*>(api().get_io_ptr(png));
  if (n > src->size - src->at) api().error(png, "PNG data ends early");
  std::memcpy(data, src->data + src->at, n);
  src->at += n;
}

void on_read_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<Source*>(api().get_error_ptr(png));
  std::strncpy(src->message, message, sizeof src->message - 1);
  api().longjmp(png, 1);
}

enum class ReadStatus { ok, failed, too_large };

// Where read_png puts the image; both vectors are sized once the header is
// read.
struct ReadTarget {
  Image* image;
  std::vector<png_bytep>* rows;
  DecodeAs as;
  std::uint64_t max_pixels;
};

bool allocate(const ReadTarget& t, std::uint32_t w, std::uint32_t h, bool alpha) {
  try {
    t.image->width = w;
    t.image->height = h;
    t.image->channels = alpha ? Channels::rgba : Channels::rgb;
    t.image->pixels.resize(t.image->stride() * h);
    t.rows->resize(h);
    for (std::uint32_t y = 0; y < h; ++y) (*t.rows)[y] = t.image->pixels.data() + t.image->stride() * y;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ReadStatus read_png(Source* src, const ReadTarget& t) {
  png_structp png = api().create_read_struct(PNG_LIBPNG_VER_STRING, src, on_read_error, nullptr);
  if (png == nullptr) return ReadStatus::failed;
  png_infop info = api().create_info_struct(png);
  if (info == nullptr || setjmp(*api().set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
    api().destroy_read_struct(&png, &info, nullptr);
    return ReadStatus::failed;
  }
  api().set_read_fn(png, src, on_read);
  // Our own pixel limit applies instead of libpng's fixed one.
  api().set_user_limits(png, 0x7fffffff, 0x7fffffff);
  api().read_info(png, info);
  const std::uint32_t w = api().get_image_width(png, info);
  const std::uint32_t h = api().get_image_height(png, info);
  const int type = api().get_color_type(png, info);
  const bool stored_alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || api().get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool alpha = t.as == DecodeAs::rgba || (t.as == DecodeAs::as_stored && stored_alpha);
  if (std::uint64_t{w} * h > t.max_pixels) {
    api().destroy_read_struct(&png, &info, nullptr);
    return ReadStatus::too_large;
  }
  api().set_expand(png);  // palette to RGB, low bit depths to 8, tRNS to alpha
  api().set_scale_16(png);
  if ((type & PNG_COLOR_MASK_COLOR) == 0) api().set_gray_to_rgb(png);
  if (alpha && !stored_alpha) api().set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  if (!alpha && stored_alpha) api().set_strip_alpha(png);
  api().set_interlace_handling(png);
  api().read_update_info(png, info);
  if (api().get_rowbytes(png, info) != std::size_t{w} * (alpha ? 4 : 3) || !allocate(t, w, h, alpha)) {
    api().destroy_read_struct(&png, &info, nullptr);
    return ReadStatus::too_large;
  }
  api().read_image(png, t.rows->data());
  api().read_end(png, nullptr);
  api().destroy_read_struct(&png, &info, nullptr);
  return ReadStatus::ok;
}

void on_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(api().get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}

void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(api().get_error_ptr(png));
  std::strncpy(sink->message, message, sizeof sink->message - 1);
  api().longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Returns false with sink->message set on failure. `rows` is preallocated.
bool write_png(const Image& image, Sink* sink, png_bytep* rows) {
  png_structp png = api().create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = api().create_info_struct(png);
  if (info == nullptr || setjmp(*api().set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
    api().destroy_write_struct(&png, &info);
    return false;
  }
  api().set_write_fn(png, sink, on_write, on_flush);
  api().set_IHDR(png, info, image.width, image.height, 8,
                 image.channels == Channels::rgba ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Speed over size: the fastest zlib level; the Up filter alone keeps the
  // flat areas of screenshots small at almost no cost.
  api().set_compression_level(png, 1);
  api().set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  api().write_info(png, info);
  api().write_image(png, rows);
  api().write_end(png, info);
  api().destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<Image, ImageError> decode_png(std::string_view bytes, DecodeAs as, std::uint64_t max_pixels) {
  if (const auto& l = loaded_png(); !l.error.empty())
    return std::unexpected(ImageError{ImageErrorKind::decode, l.error});
  Image out;
  std::vector<png_bytep> rows;
  Source src{bytes.data(), bytes.size(), 0, {}};
  switch (read_png(&src, ReadTarget{&out, &rows, as, max_pixels})) {
    case ReadStatus::ok:
      return out;
    case ReadStatus::too_large:
      return std::unexpected(ImageError{ImageErrorKind::too_large, {}});
    case ReadStatus::failed:
      break;
  }
  return std::unexpected(ImageError{ImageErrorKind::decode, src.message[0] ? src.message : "out of memory"});
}

std::expected<std::string, ImageError> encode_png(const Image& image) {
  if (const auto& l = loaded_png(); !l.error.empty())
    return std::unexpected(ImageError{ImageErrorKind::encode, l.error});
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
