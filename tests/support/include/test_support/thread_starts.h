// Thread starts that fail as they do for want of memory, for the tests of
// the places that start threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <system_error>
#include <thread>

namespace test_support {

// While one lives, every new thread of the process is given a default stack
// larger than any address space, so pthread_create finds no room for it and
// std::thread throws EAGAIN ("Resource temporarily unavailable"), whatever
// the overcommit setting. Threads already running are untouched; a worker
// cache may still hand out an idle one.
class FailingThreadStarts {
 public:
  FailingThreadStarts() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_getstacksize(&attr, &saved_);
    ::pthread_attr_setstacksize(&attr, std::size_t{1} << 50);
    active_ = ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ~FailingThreadStarts() { restore(); }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

  // Whether a new thread really fails to start now (a runtime that makes its
  // own stacks, as a sanitizer may, does not fail).
  bool effective() const {
    if (!active_) return false;
    try {
      std::thread([] {}).join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }

  // Threads start again from here on.
  void restore() {
    if (!active_) return;
    active_ = false;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_setstacksize(&attr, saved_);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }

 private:
  std::size_t saved_ = 0;
  bool active_ = false;
};

}  // namespace test_support
