// Waiting that observes a stop token: an unbounded channel, a sleep, and a
// deadline. A task is a std::jthread; aborting it is request_stop(), and each
// wait here wakes up for that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kit::sync {

using Clock = std::chrono::steady_clock;

// A point in time after which work gives up; `never()` does not pass.
class Deadline {
 public:
  static Deadline never() { return Deadline(Clock::time_point::max()); }
  static Deadline in(Clock::duration d) { return Deadline(Clock::now() + d); }
  explicit Deadline(Clock::time_point at) : at_(at) {}

  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  Clock::duration left() const {
    const auto now = Clock::now();
    return at_ > now ? at_ - now : Clock::duration::zero();
  }

 private:
  Clock::time_point at_;
};

// Sleeps for `d` or until `stop` is triggered; false when stopped.
bool sleep_for(std::stop_token stop, Clock::duration d);

// An unbounded multi-sender, multi-receiver queue. Closing it lets receivers
// drain what is queued and then see the end.
template <class T>
class Channel {
 public:
  // False when the channel is closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard l(m_);
      if (closed_) return false;
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard l(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The next value; nullopt when the channel is closed and empty, when
  // `stop` is triggered, or when the deadline passes.
  std::optional<T> receive(std::stop_token stop = {}, Deadline deadline = Deadline::never()) {
    std::unique_lock l(m_);
    const auto ready = [&] { return !q_.empty() || closed_; };
    if (deadline.at() == Clock::time_point::max())
      cv_.wait(l, stop, ready);
    else
      cv_.wait_until(l, stop, deadline.at(), ready);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  std::optional<T> try_receive() {
    std::lock_guard l(m_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace kit::sync
