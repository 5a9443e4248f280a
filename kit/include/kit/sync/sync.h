// Waiting that observes a stop token: an unbounded channel, a sleep, and a
// deadline. A task is a std::jthread; aborting it is request_stop(), and each
// wait here wakes up for that.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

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
//
// Built for channels that carry a value per streamed fragment: a send wakes
// a receiver only when one is waiting, values sit in one vector that keeps
// its capacity, and a batch receive into an empty vector swaps storage with
// it, so a producer and a batch consumer trade two buffers back and forth
// without allocating or moving values a second time. A value taken singly
// leaves its moved-from husk in the vector until the queue next empties.
template <class T>
class Channel {
 public:
  // Capacity kept by a queue that empties; a burst beyond it is given back.
  static constexpr std::size_t kept_capacity = 1024;

  // False when the channel is closed (the value is dropped).
  bool send(const T& value) { return emplace(value); }
  bool send(T&& value) { return emplace(std::move(value)); }

  // Builds the value in the queue from `args`; false when closed (nothing is built).
  template <class... Args>
  bool emplace(Args&&... args) {
    bool wake = false;
    {
      std::lock_guard l(m_);
      if (closed_) return false;
      make_room();
      items_.emplace_back(std::forward<Args>(args)...);
      ++sent_;
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Like `send`, except that when the newest queued value is one that
  // `superseded(queued)` says the new value makes pointless, the new value
  // takes its place instead of queuing behind it. For values that carry a
  // whole state: a receiver that falls behind then finds one value per run
  // of them, not every step.
  template <class Superseded>
  bool send_superseding(T value, Superseded superseded) {
    bool wake = false;
    {
      std::lock_guard l(m_);
      if (closed_) return false;
      if (queued() > 0 && superseded(std::as_const(items_).back())) {
        items_.back() = std::move(value);  // a receiver was woken for the value replaced
        return true;
      }
      make_room();
      items_.push_back(std::move(value));
      ++sent_;
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Like `send`, and gives the value's number: the values a channel is sent
  // are numbered 0, 1, 2, ... in order. Nothing when the channel is closed.
  std::optional<std::uint64_t> send_numbered(T value) {
    return send_numbered(std::move(value), std::nullopt, [](T&) {});
  }

  // The same, and once the value is queued, under the same lock, calls
  // `stale_value` with the value numbered `stale` if it is still queued: a
  // value that makes an earlier one pointless can empty it in place.
  // The value is built in the queue from `value`.
  template <class U, class F>
  std::optional<std::uint64_t> send_numbered(U&& value, std::optional<std::uint64_t> stale, F&& stale_value) {
    bool wake = false;
    std::uint64_t number = 0;
    {
      std::lock_guard l(m_);
      if (closed_) return std::nullopt;
      make_room();
      items_.emplace_back(std::forward<U>(value));
      number = sent_++;
      if (stale) {
        if (T* queued = find_queued(*stale)) stale_value(*queued);
      }
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return number;
  }

  // Calls `f` with the value numbered `number` while it is still queued,
  // under the channel's lock, so a sender can change or empty a value no
  // receiver has taken yet in constant time; whether it was still queued.
  template <class F>
  bool with_queued(std::uint64_t number, F&& f) {
    std::lock_guard l(m_);
    T* queued = find_queued(number);
    if (queued) f(*queued);
    return queued != nullptr;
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
    wait(l, stop, deadline);
    if (queued() == 0) return std::nullopt;
    return take();
  }

  std::optional<T> try_receive() {
    std::lock_guard l(m_);
    if (queued() == 0) return std::nullopt;
    return take();
  }

  // Waits as `receive` does, then moves every queued value to the end of
  // `out`, in order; false when nothing was received.
  bool receive_batch(std::vector<T>& out, std::stop_token stop = {}, Deadline deadline = Deadline::never()) {
    std::unique_lock l(m_);
    wait(l, stop, deadline);
    return move_all(out) > 0;
  }

  // Moves every value queued now to the end of `out`, in order, under one
  // lock; the number moved.
  std::size_t drain_into(std::vector<T>& out) {
    std::lock_guard l(m_);
    return move_all(out);
  }

 private:
  std::size_t queued() const { return items_.size() - head_; }
  T* find_queued(std::uint64_t number) {
    if (number >= sent_ || sent_ - number > queued()) return nullptr;
    return &items_[items_.size() - static_cast<std::size_t>(sent_ - number)];
  }
  auto queued_begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }

  void wait(std::unique_lock<std::mutex>& l, std::stop_token& stop, Deadline deadline) {
    const auto ready = [&] { return queued() > 0 || closed_; };
    if (ready()) return;
    ++waiting_;
    if (deadline.at() == Clock::time_point::max())
      cv_.wait(l, stop, ready);
    else
      cv_.wait_until(l, stop, deadline.at(), ready);
    --waiting_;
  }

  std::optional<T> take() {
    std::optional<T> v(std::in_place, std::move(items_[head_]));
    if (++head_ == items_.size()) reset();
    return v;
  }

  std::size_t move_all(std::vector<T>& out) {
    const std::size_t n = queued();
    if (n == 0) return 0;
    if (head_ == 0 && out.empty()) {
      items_.swap(out);
    } else {
      out.reserve(out.size() + n);
      for (auto it = queued_begin(); it != items_.end(); ++it) out.emplace_back(std::move(*it));
    }
    reset();
    return n;
  }

  // Empties the queue, destroying the husks of values taken singly.
  void reset() {
    head_ = 0;
    if (items_.capacity() > kept_capacity)
      std::vector<T>().swap(items_);
    else
      items_.clear();
  }

  // A full vector that holds husks moves its queued values to a vector of
  // twice their number instead of growing, so a receiver that keeps taking
  // single values while never quite catching up keeps the storage bounded.
  void make_room() {
    if (head_ == 0 || items_.size() < items_.capacity()) return;
    std::vector<T> kept;
    kept.reserve(std::max<std::size_t>(2 * queued(), 16));
    // Copied where moving could throw, so a failure leaves the queue as it was.
    for (auto it = queued_begin(); it != items_.end(); ++it) {
      if constexpr (std::is_nothrow_move_constructible_v<T> || !std::is_copy_constructible_v<T>)
        kept.emplace_back(std::move(*it));
      else
        kept.emplace_back(*it);
    }
    items_.swap(kept);
    head_ = 0;
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::vector<T> items_;  // queued values from `head_` on; husks before it
  std::size_t head_ = 0;
  std::uint64_t sent_ = 0;   // values queued so far: the newest is numbered sent_ - 1, at items_.back()
  std::size_t waiting_ = 0;  // receivers blocked in a wait
  bool closed_ = false;
};

}  // namespace kit::sync
