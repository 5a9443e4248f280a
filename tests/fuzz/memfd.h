// In-memory files for the targets that drive a whole line loop: the input is
// a file the loop reads to its end, the output a file read back afterwards.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

class MemFile {
 public:
  explicit MemFile(std::string_view contents = {}) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    for (std::size_t at = 0; at < contents.size();) {
      const auto n = ::write(fd_, contents.data() + at, contents.size() - at);
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile() { ::close(fd_); }

  int fd() const { return fd_; }

  // Empties the file; the next write starts it again.
  void clear() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
  }

  std::string contents() const {
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
      const auto n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace fuzz
