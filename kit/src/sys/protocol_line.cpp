/*
 * Cuts a byte source into newline-ended lines. Bytes read past a newline stay in buffer_ between
 * pos_ and len_ and serve the next call, so the source is asked only when they are used up.
 */
#include "kit/sys/protocol_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kit::sys {

BufferedInput BufferedInput::over(int fd) {
  return BufferedInput([fd](std::span<char> buffer) -> SysResult<std::size_t> {
    ssize_t n;
    do n = ::read(fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(SysError{std::string("read: ") + std::strerror(errno), errno});
    return static_cast<std::size_t>(n);
  });
}

SysResult<std::optional<std::string>> BufferedInput::read_protocol_line(std::size_t limit) {
  std::string line;
  bool started = false;
  for (;;) {
    if (pos_ == len_) {
      auto n = source_(buffer_);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) {
        // Input that ends between lines is a plain end; input that ends inside a line is an error.
        if (!started) return std::nullopt;
        return std::unexpected(SysError{std::string(incomplete_line_message), 0});
      }
      pos_ = 0;
      len_ = *n;
    }
    started = true;
    const std::string_view unread(buffer_.data() + pos_, len_ - pos_);
    const auto newline = unread.find('\n');
    // The newline counts towards the limit and is returned: "ab\n" needs a limit of at least 3.
    const auto chunk = newline == std::string_view::npos ? unread.size() : newline + 1;
    if (line.size() + chunk > limit) return std::unexpected(SysError{std::string(line_too_long_message), 0});
    line.append(unread.substr(0, chunk));
    pos_ += chunk;
    if (newline != std::string_view::npos) return line;
  }
}

}  // namespace kit::sys
