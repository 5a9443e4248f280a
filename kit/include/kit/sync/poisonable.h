// A value behind a mutex that breaks for good when work on it is cut short:
// an exception leaving `with` while the lock is held marks it poisoned, and
// every later `with` fails at once instead of touching a value that may be
// half changed.
#pragma once

#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kit::sync {

struct Poisoned {};

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  // Runs f(value) under the lock and returns its result; Poisoned when an
  // earlier call was unwound while holding the lock. An exception from f
  // passes on and poisons the value.
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(Poisoned{});
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        std::forward<F>(f)(value_);
        return {};
      } else {
        return std::forward<F>(f)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kit::sync
