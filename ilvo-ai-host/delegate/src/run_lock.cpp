/*
 * Grants one permit at a time in order of arrival, using numbered tickets; a waiter that is
 * stopped leaves its ticket behind to be skipped.
 */
#include "ilvo/host/delegate/run_lock.h"

namespace ilvo::host::delegate {

std::optional<RunLock::Permit> RunLock::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  if (turn_.wait(lock, stop, [&] { return serving_ == ticket; })) return Permit(this);
  abandoned_.insert(ticket);
  return std::nullopt;
}

std::uint64_t RunLock::queued() const {
  std::lock_guard lock(mutex_);
  // Includes the current holder: next_ 5, serving_ 2 and one abandoned ticket give 2.
  return next_ - serving_ - abandoned_.size();
}

void RunLock::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
    advance();
  }
  turn_.notify_all();
}

// If 4 and 5 were abandoned, a release by 3 moves serving_ on to 6.
void RunLock::advance() {
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

}  // namespace ilvo::host::delegate
