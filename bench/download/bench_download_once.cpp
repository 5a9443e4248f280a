// Downloads one file as an install does and prints the seconds it took.
//   bench_download_once URL SIZE SHA256 DIR FILE CA CONNECT_TO
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brask/local/models/download.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: bench_download_once URL SIZE SHA256 DIR FILE CA CONNECT_TO\n");
    return 2;
  }
  using namespace brask::local::models;
  DownloadSettings settings;
  settings.ca_bundle = argv[6];
  settings.connect_to = {argv[7]};
  const DownloadRequest request{argv[4], argv[5], argv[1], std::strtoull(argv[2], nullptr, 10), argv[3]};
  std::size_t reports = 0;
  const auto start = std::chrono::steady_clock::now();
  auto done = download_model_file(
      request, [&](std::uint64_t, std::uint64_t, ProgressStatus) { ++reports; }, settings);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  std::printf("%.3f %zu\n", took.count(), reports);
  return 0;
}
