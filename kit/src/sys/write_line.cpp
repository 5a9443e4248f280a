/*
 * Writes text and a newline to a descriptor, carrying on after short writes and interruptions.
 */
#include "kit/sys/write_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kit::sys {

bool write_line(int fd, std::string_view text) {
  // One buffer lets text and newline go out in a single write when the system takes it all.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kit::sys
