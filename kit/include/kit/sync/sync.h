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
// leaves its moved-from husk in the vector until the queue next empties, and
// a value a newer one replaced (`send_numbered` with a stale number) leaves
// an empty slot that no receiver is handed; both are reclaimed once the
// vector is full, so the storage stays within a small multiple of what is
// queued, however far behind the receiver is.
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
      push(std::forward<Args>(args)...);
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
      // The newest slot is never an emptied one: only older values are replaced.
      if (queued() > 0 && superseded(std::as_const(items_).back())) {
        items_.back() = std::move(value);  // a receiver was woken for the value replaced
        return true;
      }
      push(std::move(value));
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Like `send`, and gives the value's number: the values a channel is sent
  // are numbered 0, 1, 2, ... in order. Nothing when the channel is closed.
  std::optional<std::uint64_t> send_numbered(T value) { return send_numbered(std::move(value), std::nullopt); }

  // The same, and once the value is queued, under the same lock, takes the
  // value numbered `stale` out of the queue if it is still queued: a value
  // that makes an earlier one pointless replaces it, and a receiver finds
  // the newer one where it was sent. The stale value is destroyed at once.
  // The value is built in the queue from `value`.
  template <class U>
  std::optional<std::uint64_t> send_numbered(U&& value, std::optional<std::uint64_t> stale) {
    bool wake = false;
    std::uint64_t number = 0;
    {
      std::lock_guard l(m_);
      if (closed_) return std::nullopt;
      number = push(std::forward<U>(value));
      if (stale) {
        if (const auto at = find_queued(*stale)) remove(*at);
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
    const auto at = find_queued(number);
    if (at) f(items_[*at]);
    return at.has_value();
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

  // Slots held now, queued values, husks and emptied slots together (for
  // tests of how the storage stays bounded).
  std::size_t slots() {
    std::lock_guard l(m_);
    return items_.capacity();
  }

 private:
  // Set in the number of a slot whose value was taken out of the queue.
  static constexpr std::uint64_t removed_mark = std::uint64_t{1} << 63;
  // Moving values within the vector cannot fail half-way.
  static constexpr bool compacts_in_place = std::is_nothrow_move_assignable_v<T>;

  std::size_t queued() const { return items_.size() - head_ - removed_; }
  bool removed(std::size_t at) const { return (numbers_[at] & removed_mark) != 0; }

  // The slot of the value numbered `number` while it is queued.
  std::optional<std::size_t> find_queued(std::uint64_t number) const {
    if (number >= sent_) return std::nullopt;
    const std::size_t size = items_.size();
    // Where it stands when no slot before the newest was reclaimed.
    std::size_t at = size;
    if (sent_ - number <= size - head_) at = size - static_cast<std::size_t>(sent_ - number);
    if (at == size || (numbers_[at] & ~removed_mark) != number) {
      const auto begin = numbers_.begin() + static_cast<std::ptrdiff_t>(head_);
      const auto found = std::lower_bound(begin, numbers_.end(), number, [](std::uint64_t slot, std::uint64_t n) {
        return (slot & ~removed_mark) < n;
      });
      if (found == numbers_.end() || (*found & ~removed_mark) != number) return std::nullopt;
      at = static_cast<std::size_t>(found - numbers_.begin());
    }
    if (removed(at)) return std::nullopt;
    return at;
  }

  // Queues a value built from `args`; its number.
  template <class... Args>
  std::uint64_t push(Args&&... args) {
    make_room();
    numbers_.push_back(sent_);
    try {
      items_.emplace_back(std::forward<Args>(args)...);
    } catch (...) {
      numbers_.pop_back();
      throw;
    }
    return sent_++;
  }

  // Takes the queued value in slot `at` out of the queue, destroying it now.
  void remove(std::size_t at) {
    { [[maybe_unused]] T gone(std::move(items_[at])); }
    numbers_[at] |= removed_mark;
    ++removed_;
    skip_removed();
  }

  // Keeps the slot at `head_` a queued value's.
  void skip_removed() {
    while (head_ < items_.size() && removed(head_)) {
      ++head_;
      --removed_;
    }
  }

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
    ++head_;
    skip_removed();
    if (head_ == items_.size()) reset();
    return v;
  }

  std::size_t move_all(std::vector<T>& out) {
    const std::size_t n = queued();
    if (n == 0) return 0;
    if constexpr (compacts_in_place) {
      if (out.empty() && head_ == 0 && removed_ > 0) compact();
    }
    if (head_ == 0 && removed_ == 0 && out.empty()) {
      items_.swap(out);
    } else {
      out.reserve(out.size() + n);
      for (std::size_t at = head_; at < items_.size(); ++at)
        if (!removed(at)) out.emplace_back(std::move(items_[at]));
    }
    reset();
    return n;
  }

  // Empties the queue, destroying the husks of values taken singly.
  void reset() {
    head_ = 0;
    removed_ = 0;
    if (items_.capacity() > kept_capacity) {
      std::vector<T>().swap(items_);
      std::vector<std::uint64_t>().swap(numbers_);
    } else {
      items_.clear();
      numbers_.clear();
    }
  }

  // Moves the queued values to the front of the vector, in order, and drops
  // the slots behind them.
  void compact() {
    std::size_t kept = 0;
    for (std::size_t at = head_; at < items_.size(); ++at) {
      if (removed(at)) continue;
      if (at != kept) {
        items_[kept] = std::move(items_[at]);
        numbers_[kept] = numbers_[at];
      }
      ++kept;
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
    numbers_.resize(kept);
    head_ = 0;
    removed_ = 0;
  }

  // A full vector that holds husks or emptied slots reclaims them instead of
  // growing: where they are at least half of it, in place; otherwise its
  // queued values move to a vector of twice their number. So a receiver
  // that keeps taking single values while never quite catching up, or one
  // that has fallen behind a stream of replacing sends, keeps the storage
  // bounded by what is queued.
  void make_room() {
    if (items_.size() < items_.capacity()) return;
    const std::size_t dead = head_ + removed_;
    if (dead == 0) return;
    if constexpr (compacts_in_place) {
      if (2 * dead >= items_.size()) return compact();
    }
    std::vector<T> kept;
    std::vector<std::uint64_t> kept_numbers;
    const std::size_t room = std::max<std::size_t>(2 * queued(), 16);
    kept.reserve(room);
    kept_numbers.reserve(room);
    // Copied where moving could throw, so a failure leaves the queue as it was.
    for (std::size_t at = head_; at < items_.size(); ++at) {
      if (removed(at)) continue;
      if constexpr (std::is_nothrow_move_constructible_v<T> || !std::is_copy_constructible_v<T>)
        kept.emplace_back(std::move(items_[at]));
      else
        kept.emplace_back(items_[at]);
      kept_numbers.push_back(numbers_[at]);
    }
    items_.swap(kept);
    numbers_.swap(kept_numbers);
    head_ = 0;
    removed_ = 0;
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  // Queued values from `head_` on, less the emptied slots among them; husks before it.
  std::vector<T> items_;
  std::vector<std::uint64_t> numbers_;  // each slot's value's number, with `removed_mark` on emptied slots
  std::size_t head_ = 0;
  std::size_t removed_ = 0;  // emptied slots from `head_` on
  std::uint64_t sent_ = 0;   // values queued so far: the newest is numbered sent_ - 1, at items_.back()
  std::size_t waiting_ = 0;  // receivers blocked in a wait
  bool closed_ = false;
};

}  // namespace kit::sync
