// One screenshot to what a model receives: read the PNG, decode, Lanczos3 to
// the long-edge limit, encode, write. An image already within the limit is
// written byte for byte, undecoded. compare.py runs this and Pillow in one go.
//   bench_observation_image <in.png> <out.png> <long_edge> <repeats>
// Prints one JSON object: the median seconds per image and the output size.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/image/image.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool run_once(const char* in_path, const char* out_path, double long_edge, std::size_t& out_bytes) {
  const std::string bytes = read_file(in_path);
  std::string out = bytes;
  const auto size = kit::image::header_size(bytes);
  if (!size) return false;
  const double s = std::min(long_edge / std::max(size->width, size->height), 1.0);
  if (s < 1) {
    auto image = kit::image::decode_png(bytes);
    if (!image) return false;
    const auto w = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(s * image->width)), 1);
    const auto h = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(s * image->height)), 1);
    auto png = kit::image::encode_png(kit::image::resize_lanczos3(*image, w, h));
    if (!png) return false;
    out = std::move(*png);
  }
  std::ofstream(out_path, std::ios::binary) << out;
  out_bytes = out.size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <in.png> <out.png> <long_edge> <repeats>\n", argv[0]);
    return 2;
  }
  const double long_edge = std::atof(argv[3]);
  const int repeats = std::max(1, std::atoi(argv[4]));
  std::vector<double> times;
  std::size_t out_bytes = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_once(argv[1], argv[2], long_edge, out_bytes)) {
      std::fprintf(stderr, "could not process %s\n", argv[1]);
      return 1;
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  std::printf("{\"seconds\": %.6f, \"bytes\": %zu}\n", times[times.size() / 2], out_bytes);
}
