// An exclusive advisory lock on a whole file (flock), released when the
// FileLock is dropped. The file is opened without following a symbolic link
// and, when asked, refused unless the current user owns it, so another user
// cannot pre-create, hold or redirect a lock in a shared directory.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "kit/sys/process.h"

namespace kit::sys {

class FileLock {
 public:
  struct Options {
    bool require_own_file = true;  // refuse a file another user owns
    unsigned mode = 0600;          // permissions of a newly created file
  };

  // Opens (creating it when missing) the lock file; does not lock yet.
  static SysResult<FileLock> open(const std::string& path, Options options);
  static SysResult<FileLock> open(const std::string& path) { return open(path, Options{}); }

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits for the lock; a signal that interrupts the wait restarts it.
  SysResult<void> lock();
  // Takes the lock if free; false when someone else holds it.
  SysResult<bool> try_lock();
  // Waits until `deadline` or until `stop` is triggered; false when neither
  // brought the lock.
  SysResult<bool> lock_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
  void unlock();

  bool locked() const { return locked_; }
  const std::string& path() const { return path_; }

 private:
  FileLock() = default;
  int fd_ = -1;
  bool locked_ = false;
  std::string path_;
};

}  // namespace kit::sys
