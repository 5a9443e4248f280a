// The calling thread's CPU time, for growth tests that compare the cost of
// two sizes: unlike wall time it does not count the time other processes
// on a loaded machine hold the cores.
#pragma once

#include <time.h>

namespace test_support {

inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace test_support
