// The host's ilvo_capture body (`capture_page`) once, against the browser
// RPC at the given port: prints the capture's exit code and how much this
// process's peak resident memory grew while it read the stream, in bytes.
// bench_capture_stream.py serves the stream and divides by its size.
//
// usage: bench_capture_host PORT
#include <cstdio>
#include <fstream>
#include <string>

#include "ilvo/host/capture.h"

namespace {

long long peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const ilvo::client::IlvoClient client("http://127.0.0.1:" + std::string(argv[1]) + "/v1");
  const long long before = peak_resident_bytes();
  auto output = ilvo::host::capture_page(client, {.url = "https://example.test/"}, std::nullopt);
  const long long grown = peak_resident_bytes() - before;
  if (!output) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }
  std::printf("%d %lld\n", output->exit_code, grown);
}
