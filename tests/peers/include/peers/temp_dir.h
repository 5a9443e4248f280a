// Small helpers shared by the peers' C++ harnesses.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/sys/process.h"

namespace peers {

// A folder under the system's temp folder, named for the test process.
// Process ids come round again, so the first call for a name in a process
// empties what an earlier process with the same id left there (a recorded
// request of that run would otherwise read as one of this run).
inline std::filesystem::path temp_dir(const std::string& name) {
  static std::mutex mutex;
  static std::set<std::string> prepared;
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::lock_guard lock(mutex);
  if (prepared.insert(name).second) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::create_directories(dir);
  return dir;
}

// Starts a peer that prints its port on its first line of standard output;
// the port, or 0 when it did not start.
inline int spawn_peer(const std::vector<std::string>& argv, std::optional<kit::sys::Child>& child) {
  auto started = kit::sys::Child::spawn(argv, {.out = kit::sys::Stdio::pipe});
  if (!started) return 0;
  child.emplace(std::move(*started));
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  return std::atoi(line.c_str());
}

}  // namespace peers
