/*
 * Holds an exclusive flock on a file through an owned descriptor. open makes the descriptor, the
 * lock methods work on it, and destruction closes it. A moved-from object has fd_ -1 and locked_
 * false, so its destructor and unlock do nothing.
 */
#include "kit/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace kit::sys {

namespace {
SysError lock_error(std::string_view what, const std::string& path, int code) {
  return SysError{std::string(what) + " " + path + ": " + std::strerror(code), code};
}
}  // namespace

SysResult<FileLock> FileLock::open(const std::string& path, Options options) {
  int fd;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  while ((fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, options.mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return std::unexpected(lock_error("Could not open lock file", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(lock_error("Could not open lock file", path, e));
  }
  if (!S_ISREG(st.st_mode) || (options.require_own_file && st.st_uid != ::geteuid())) {
    ::close(fd);
    return std::unexpected(lock_error("Could not open lock file", path, EPERM));
  }
  FileLock l;
  l.fd_ = fd;
  l.path_ = path;
  return l;
}

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), locked_(std::exchange(o.locked_, false)), path_(std::move(o.path_)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, then builds anew in the same place; the move constructor
    // is noexcept, so no destroyed object is left behind.
    this->~FileLock();
    new (this) FileLock(std::move(o));
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

SysResult<void> FileLock::lock() {
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(lock_error("Could not lock", path_, errno));
  locked_ = true;
  return {};
}

SysResult<bool> FileLock::try_lock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return true;
    }
    // Another holder is a normal outcome, reported as false and not as an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(lock_error("Could not lock", path_, errno));
  }
}

SysResult<bool> FileLock::lock_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // flock has no timed wait: poll at a short interval instead.
  for (;;) {
    // The attempt comes before the deadline check, so a deadline already past still gets one try.
    // A stop is noticed only between the sleeps.
    auto got = try_lock();
    if (!got || *got) return got;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FileLock::unlock() {
  if (locked_) {
    ::flock(fd_, LOCK_UN);
    locked_ = false;
  }
}

}  // namespace kit::sys
