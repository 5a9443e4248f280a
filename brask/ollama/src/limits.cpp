/*
 * Requests a stop on each registered source once its time limit passes, using one thread for all
 * limits. add puts the source into due_, ordered by time, and run sleeps until the earliest entry;
 * destroying the Registration withdraws it. m_ guards due_, and the timer must outlive its
 * registrations.
 */
#include "brask/ollama/limits.h"

namespace brask::local::ollama {

LimitTimer::Registration::~Registration() {
  if (timer_) timer_->withdraw(key_);
}

LimitTimer::~LimitTimer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void LimitTimer::start() {
  std::lock_guard l(m_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LimitTimer::Registration LimitTimer::add(Clock::duration after, std::stop_source source) {
  start();
  const auto now = Clock::now();
  // A limit beyond the clock's range never passes.
  const auto at = after >= Clock::time_point::max() - now ? Clock::time_point::max() : now + after;
  std::lock_guard l(m_);
  // The counter keeps limits with equal times apart.
  const std::pair key{at, next_++};
  const bool first = due_.empty() || key < due_.begin()->first;
  due_.emplace(key, std::move(source));
  // Only a new earliest limit changes how long run must sleep.
  if (first) changed_.notify_one();
  return Registration(this, key);
}

void LimitTimer::withdraw(const std::pair<Clock::time_point, std::uint64_t>& key) {
  std::lock_guard l(m_);
  // Does nothing if the limit has already fired; it doesn't wait for a stop in progress.
  due_.erase(key);
}

void LimitTimer::run(std::stop_token stop) {
  std::unique_lock l(m_);
  while (!stop.stop_requested()) {
    while (!due_.empty() && due_.begin()->first.first <= Clock::now()) {
      auto source = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      // The stop's callbacks shut sockets and may withdraw other limits.
      l.unlock();
      source.request_stop();
      l.lock();
    }
    if (due_.empty()) {
      changed_.wait(l, stop, [this] { return !due_.empty(); });
    } else {
      const auto first = due_.begin()->first;
      // Also wakes when the earliest entry changes, to sleep for the new time.
      changed_.wait_until(l, stop, first.first, [this, first] { return due_.empty() || due_.begin()->first != first; });
    }
  }
}

}  // namespace brask::local::ollama
