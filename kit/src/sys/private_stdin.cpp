#include "kit/sys/private_stdin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace kit::sys {

namespace {

SysError failure(std::string_view what, int code) {
  return SysError{std::string(what) + ": " + std::strerror(code), code};
}

void signal_wake(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Empties the wake-up counter (non-blocking), so a stop seen by one read
// does not wake every later one.
void drain_wake(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

void close_standard_input() {
  ::close(STDIN_FILENO);
  // open returns the lowest free descriptor, which is now 0.
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd > STDIN_FILENO) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
}

SysResult<PrivateStdin> PrivateStdin::create() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) {
    const int code = errno;
    close_standard_input();
    return std::unexpected(failure("Could not use standard input", code));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int code = errno;
    close_standard_input();
    return std::unexpected(failure("Could not make the standard input wake-up", code));
  }
  return PrivateStdin(wake, S_ISREG(st.st_mode));
}

PrivateStdin::PrivateStdin(PrivateStdin&& other) noexcept
    : wake_(std::exchange(other.wake_, -1)), direct_(other.direct_) {}

PrivateStdin& PrivateStdin::operator=(PrivateStdin&& other) noexcept {
  if (this != &other) {
    release();
    wake_ = std::exchange(other.wake_, -1);
    direct_ = other.direct_;
  }
  return *this;
}

PrivateStdin::~PrivateStdin() { release(); }

void PrivateStdin::release() {
  if (wake_ < 0) return;
  ::close(wake_);
  wake_ = -1;
  close_standard_input();
}

SysResult<std::size_t> PrivateStdin::read(std::span<char> buffer, std::stop_token stop) {
  if (buffer.empty()) return 0;
  // A wake-up left by an earlier read's stop (one that came as data did)
  // belongs to that read's token, not this one's.
  drain_wake(wake_);
  const std::stop_callback on_stop(stop, [fd = wake_] { signal_wake(fd); });
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(SysError{"Stopped while waiting for input", ECANCELED});
    if (!direct_) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failure("Could not wait for standard input", errno));
      }
      if (fds[1].revents != 0) {
        drain_wake(wake_);
        continue;  // the stop request, seen at the top
      }
      if (fds[0].revents == 0) continue;
    }
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(failure("Could not read standard input", errno));
  }
}

}  // namespace kit::sys
