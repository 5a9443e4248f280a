/*
 * Checks the image library against fixtures that Pillow and ImageMagick write, and against small
 * images and byte strings built in place. The fixture suite runs a Python script once into a
 * temporary directory; its tests then read inputs and expected pixels from there, some led by a
 * list file naming each case. Tests on plain TEST need no Python and cover malformed input, flat
 * images and cropping. Pixel comparisons are exact throughout, so a change in rounding or channel
 * order shows up as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/image/image.h"
#include "test_support/run_process.h"

namespace fs = std::filesystem;
using namespace kit::image;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a missing fixture surfaces
// only in the checks that follow.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Fixtures written once per run by Pillow and ImageMagick (fixtures.py).
class ImagePython : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDownTestSuite removes whole.
    dir_ = fs::temp_directory_path() / ("kit_image_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const auto r = test_support::run_process(
        {"/usr/bin/python3", std::string(KIT_TEST_DATA_DIR) + "/image/fixtures.py", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string file(const std::string& name) { return read_file(dir_ / name); }
  static fs::path path(const std::string& name) { return dir_ / name; }

  // Static because the suite's set-up and tear-down run without a fixture object, and every test
  // of the suite shares the one directory.
  static inline fs::path dir_;
};

// Compares only the length both vectors share, so callers must check the sizes first: a vector
// against an empty one gives 0. The bytes promote to int before the subtraction, so 3 - 5 is -2
// and its absolute value 2.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

Image solid(std::uint32_t w, std::uint32_t h, Channels c, std::uint8_t v) {
  Image im{w, h, c, {}};
  // The image is built first because stride() is asked of it, with width and channels already set.
  im.pixels.assign(im.stride() * h, v);
  return im;
}

}  // namespace

TEST_F(ImagePython, HeaderSizesAgreeWithIdentifyAndNeedOnlyTheHeader) {
  std::istringstream list(file("header.txt"));
  std::string name;
  std::uint32_t w = 0, h = 0;
  int seen = 0;
  while (list >> name >> w >> h) {
    ++seen;
    const std::string bytes = file(name);
    EXPECT_EQ(header_size(bytes), (Size{w, h})) << name;
    // Only a prefix holding the header is needed; 64 KiB holds every one here.
    EXPECT_EQ(header_size(std::string_view(bytes).substr(0, 65536)), (Size{w, h})) << name;
  }
  // Without this count an empty or missing header.txt would skip the loop and let the test pass.
  EXPECT_EQ(seen, 13);
  // The frame header of h_exif.jpg lies past its 60 kB EXIF block.
  EXPECT_EQ(header_size(std::string_view(file("h_exif.jpg")).substr(0, 40000)), std::nullopt);
}

TEST(ImageHeader, CutOrUnknownOrEmptyGivesNothing) {
  // The length 24 is given because the literal holds NUL bytes, at which a plain conversion would
  // stop. It covers the 8-byte signature, chunk length and type, then width 00 00 01 00 (256) and
  // height 00 00 00 02 (2).
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\0\x02", 24);
  EXPECT_EQ(header_size(png), (Size{256, 2}));
  const std::string zero_height = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\0\0", 24);
  const std::string cases[] = {
      png.substr(0, 23),                         // cut inside IHDR
      zero_height,                               // a zero side is no size
      "GIF89a\x05",                              // cut
      "RIFF\0\0\0\0WEBPVP8 ",                    // chunk without its frame
      std::string("\xff\xd8\xff\xda\0\x02", 6),  // scan data before any frame
      "BM",
      "hello, world",
      "",
  };
  for (const auto& c : cases) EXPECT_EQ(header_size(c), std::nullopt) << c;
}

TEST_F(ImagePython, DecodesEveryPngKindAsPillowDoes) {
  for (const auto* name : {"c_rgb.png", "c_rgba.png", "c_grey.png", "c_grey_alpha.png", "c_palette.png",
                           "c_palette_trns.png", "c_interlaced.png", "c_deep.png", "c_deep_plain.png"}) {
    // The fixture's raw file tells which form is expected: a .rgba next to the PNG means the
    // decoder must keep alpha, otherwise .rgb holds three bytes a pixel.
    const bool alpha = fs::exists(path(std::string(name) + ".rgba"));
    const auto want = bytes_of(file(std::string(name) + (alpha ? ".rgba" : ".rgb")));
    const auto im = decode_png(file(name));
    // A failed decode ends the whole test here, since im is dereferenced below; the EXPECT checks
    // let the remaining names run.
    ASSERT_TRUE(im) << name << ": " << im.error().to_string();
    EXPECT_EQ(im->channels, alpha ? Channels::rgba : Channels::rgb) << name;
    EXPECT_EQ(im->width, 61u);
    EXPECT_EQ(im->height, 37u);
    EXPECT_EQ(im->pixels, want) << name;
  }
  // Asked for, alpha is added (opaque) or dropped.
  const auto rgba = decode_png(file("c_rgb.png"), DecodeAs::rgba);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->channels, Channels::rgba);
  // Byte 3 is the alpha of the first pixel.
  EXPECT_EQ(rgba->pixels[3], 255);
  const auto rgb = decode_png(file("c_rgba.png"), DecodeAs::rgb);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->pixels.size(), 61u * 37u * 3u);
}

TEST_F(ImagePython, EncodedPngsPassPngcheckAndRoundTrip) {
  for (const auto* name : {"c_rgb.png", "c_rgba.png"}) {
    const auto im = decode_png(file(name));
    ASSERT_TRUE(im);
    const auto png = encode_png(*im);
    ASSERT_TRUE(png) << png.error().to_string();
    const fs::path out = path(std::string("ours_") + name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before pngcheck opens it.
    std::ofstream(out, std::ios::binary) << *png;
    const auto check = test_support::run_process({"pngcheck", out.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const auto back = decode_png(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, im->pixels) << name;
    EXPECT_EQ(back->channels, im->channels) << name;
  }
}

TEST(ImagePng, BadInputIsAnErrorWithTheDecodersWords) {
  const auto garbage = decode_png("not a png at all");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, ImageErrorKind::decode);
  EXPECT_FALSE(garbage.error().cause.empty());

  const auto png = encode_png(solid(40, 30, Channels::rgb, 7));
  ASSERT_TRUE(png);
  // The closing IEND chunk takes 12 bytes, so dropping 20 also cuts 8 bytes off the chunk before
  // it.
  const auto cut = decode_png(std::string_view(*png).substr(0, png->size() - 20));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ImageErrorKind::decode);

  // The limit is 1199, one below the 1200 pixels of the same PNG.
  const auto big = decode_png(*png, DecodeAs::as_stored, 40 * 30 - 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ImageErrorKind::too_large);

  Image wrong = solid(4, 4, Channels::rgb, 0);
  // 4 x 4 RGB needs 48 bytes; with 47 the encoder must refuse rather than read past the buffer.
  wrong.pixels.pop_back();
  EXPECT_FALSE(encode_png(wrong));
}

TEST_F(ImagePython, LanczosMatchesPillowExactly) {
  std::istringstream list(file("resize.txt"));
  std::string ext, name;
  std::uint32_t w = 0, h = 0;
  const Image rgb{301, 203, Channels::rgb, bytes_of(file("r_src.rgb"))};
  const Image rgba{301, 203, Channels::rgba, bytes_of(file("r_src.rgba"))};
  while (list >> ext >> name >> w >> h) {
    const Image& src = ext == "rgb" ? rgb : rgba;
    const auto got = resize_lanczos3(src, w, h);
    const auto want = bytes_of(file(name));
    // Sizes must agree first, as max_difference ignores any surplus.
    ASSERT_EQ(got.pixels.size(), want.size()) << name;
    // Same kernel, taps, fixed-point rounding and alpha weighting as Pillow,
    // so the stated tolerance is zero: identical bytes.
    EXPECT_EQ(max_difference(got.pixels, want), 0) << name;
  }
}

// Filter weights must sum to one even where the kernel is cut off at a border, or a constant 200
// would drift. The sizes shrink to a single pixel and also enlarge, as 61 rows to 500.
TEST(ImageResize, FlatImagesStayFlatAtEveryEdge) {
  for (const auto& [w, h] : {std::pair{1u, 1u}, {3u, 500u}, {257u, 1u}, {40u, 40u}}) {
    const auto out = resize_lanczos3(solid(97, 61, Channels::rgba, 200), w, h);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_TRUE(std::ranges::all_of(out.pixels, [](std::uint8_t v) { return v == 200; })) << w << "x" << h;
  }
}

TEST(ImageCrop, CutsTheRectangle) {
  Image im{4, 3, Channels::rgb, {}};
  for (std::uint8_t i = 0; i < 36; ++i) im.pixels.push_back(i);
  const auto c = crop(im, 1, 1, 2, 2);
  // A row is 4 x 3 = 12 bytes, so the pixel at column 1, row 1 starts at 12 + 3 = 15. Two pixels
  // give 15 to 20, and the next row starts 12 later at 27.
  EXPECT_EQ(c.pixels, (std::vector<std::uint8_t>{15, 16, 17, 18, 19, 20, 27, 28, 29, 30, 31, 32}));
}
