// While one lives, no new thread of the test process can start: threads get
// a 1 TiB stack by default and the address space may grow by 64 GiB only, so
// every thread start fails as it would for want of memory, whatever the
// overcommit setting. Threads that are already running go on unchanged.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace test_support {

class NoThreadStacks {
 public:
  NoThreadStacks() {
    if (::pthread_getattr_default_np(&saved_attr_) != 0 || ::getrlimit(RLIMIT_AS, &saved_limit_) != 0)
      throw std::runtime_error("cannot read the thread defaults");
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ::pthread_attr_setstacksize(&huge, std::size_t{1} << 40);
    const bool set = ::pthread_setattr_default_np(&huge) == 0;
    ::pthread_attr_destroy(&huge);
    if (!set) throw std::runtime_error("cannot set the thread defaults");
    rlimit limit = saved_limit_;
    const std::uint64_t bound = address_space() + (std::uint64_t{1} << 36);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > bound) limit.rlim_cur = bound;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) throw std::runtime_error("cannot bound the address space");
  }
  NoThreadStacks(const NoThreadStacks&) = delete;
  NoThreadStacks& operator=(const NoThreadStacks&) = delete;
  ~NoThreadStacks() {
    ::setrlimit(RLIMIT_AS, &saved_limit_);
    ::pthread_setattr_default_np(&saved_attr_);
    ::pthread_attr_destroy(&saved_attr_);
  }

 private:
  static std::uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    throw std::runtime_error("no VmSize in /proc/self/status");
  }

  pthread_attr_t saved_attr_{};
  rlimit saved_limit_{};
};

}  // namespace test_support
