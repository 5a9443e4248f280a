// Thread starts that fail as they do for want of memory, for the tests of
// the places that start threads.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace test_support {

// While one lives, every new thread of the process is given a 1 TiB default
// stack and the address space may grow by 64 GiB only, so pthread_create
// finds no room and std::thread throws EAGAIN ("Resource temporarily
// unavailable"), whatever the overcommit setting. Threads already running
// are untouched; a worker cache may still hand out an idle one.
class FailingThreadStarts {
 public:
  FailingThreadStarts() {
    if (::pthread_getattr_default_np(&saved_attr_) != 0) return;
    if (::getrlimit(RLIMIT_AS, &saved_limit_) != 0) {
      ::pthread_attr_destroy(&saved_attr_);
      return;
    }
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 40);
    active_ = ::pthread_setattr_default_np(&huge) == 0;
    ::pthread_attr_destroy(&huge);
    if (!active_) {
      ::pthread_attr_destroy(&saved_attr_);
      return;
    }
    rlimit limit = saved_limit_;
    const std::uint64_t bound = address_space() + (std::uint64_t{1} << 36);
    if (bound > 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bound)) limit.rlim_cur = bound;
    ::setrlimit(RLIMIT_AS, &limit);
  }
  ~FailingThreadStarts() { restore(); }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

  // Whether a new thread really fails to start now.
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
    ::setrlimit(RLIMIT_AS, &saved_limit_);
    ::pthread_setattr_default_np(&saved_attr_);
    ::pthread_attr_destroy(&saved_attr_);
  }

 private:
  static std::uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
  }

  pthread_attr_t saved_attr_{};
  rlimit saved_limit_{};
  bool active_ = false;
};

}  // namespace test_support
