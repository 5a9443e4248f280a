// Runs a Node.js peer of a benchmark on an input written to a temporary file
// and reads the one number it prints (nanoseconds).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/sys/process.h"

namespace bench {

// `argv` builds the command line from the input file's path. A peer that
// fails or prints nothing ends the benchmark.
inline double node_peer_ns(const std::string& input, const std::string& stem,
                           const std::function<std::vector<std::string>(const std::string& file)>& argv) {
  const auto file = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << input;
  auto child = kit::sys::Child::spawn(argv(file.string()), {.out = kit::sys::Stdio::pipe});
  std::string out;
  if (child) {
    char buf[256];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    auto status = child->wait();
    if (!status || !status->success()) out.clear();
  }
  std::filesystem::remove(file);
  if (out.empty()) {
    std::fprintf(stderr, "the node peer failed\n");
    std::exit(1);
  }
  return std::stod(out);
}

}  // namespace bench
