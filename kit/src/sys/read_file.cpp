/*
 * Reads a whole file into a string, or returns the errno of the failed open or read as an error
 * code.
 */
#include "kit/sys/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kit::sys {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read may return less than asked for, so only a count of zero means the end.
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A directory opens, and its first read fails with EISDIR.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace kit::sys
