#include "ilvo/host/input_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ilvo::host {

std::expected<std::optional<std::string>, std::string> InputLines::read_line() {
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0)
      ended_ = true;
    else
      pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace ilvo::host
