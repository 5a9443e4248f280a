#include "ilvo/host/input_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ilvo::host {

std::expected<std::optional<std::string>, std::string> InputLines::read_line(std::size_t limit) {
  const auto too_long = [&] { return std::unexpected("the line is longer than " + std::to_string(limit) + " bytes"); };
  std::size_t scanned = 0;  // bytes of pending_ known to hold no line feed
  for (;;) {
    if (const auto nl = pending_.find('\n', scanned); nl != std::string::npos) {
      if (nl > limit) return too_long();
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    scanned = pending_.size();
    if (scanned > limit) return too_long();
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    char buffer[65536];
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

std::expected<InputLines::Line, std::error_code> InputLines::read_bounded_line(std::size_t limit) {
  bool too_long = false;
  std::size_t scanned = 0;  // bytes of pending_ known to hold no line feed
  for (;;) {
    if (const auto nl = pending_.find('\n', scanned); nl != std::string::npos) {
      const std::size_t length = nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      Line line;
      if (too_long || length > limit) {
        line.kind = Line::Kind::too_long;
      } else {
        line.kind = Line::Kind::line;
        line.text.assign(pending_, 0, length);
      }
      pending_.erase(0, nl + 1);
      return line;
    }
    scanned = pending_.size();
    // One byte past the limit may still be the "\r" of a "\r\n".
    if (scanned > limit + 1 || (scanned == limit + 1 && pending_.back() != '\r')) {
      // Past the limit without a feed: drop what came, keep reading to it.
      too_long = true;
      pending_.clear();
      scanned = 0;
    }
    if (ended_) {
      Line line;
      if (too_long) {
        line.kind = Line::Kind::too_long;
      } else if (!pending_.empty()) {
        line.kind = Line::Kind::unterminated;
        line.text = std::exchange(pending_, {});
      }
      return line;
    }
    // Large reads: a request line may carry a whole restored conversation.
    constexpr std::size_t chunk = 64 * 1024;
    const std::size_t before = pending_.size();
    pending_.resize(before + chunk);
    const ssize_t n = ::read(fd_, pending_.data() + before, chunk);
    if (n < 0) {
      pending_.resize(before);
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    pending_.resize(before + static_cast<std::size_t>(n));
    if (n == 0) ended_ = true;
  }
}

}  // namespace ilvo::host
