#include "kit/sync/sync.h"

namespace kit::sync {

bool sleep_for(std::stop_token stop, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  // The predicate is the stop itself: wait_until returns early only for it.
  return !cv.wait_until(l, stop, Clock::now() + d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace kit::sync
