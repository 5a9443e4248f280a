// The delegate tool's run lock: one run at a time, waiting calls served in
// the order they arrived (a ticket lock). A waiting call that is dropped
// gives up its turn; the permit is released on every path by its
// destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace ilvo::host::delegate {

class RunLock {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (lock_) lock_->release();
    }

   private:
    friend class RunLock;
    explicit Permit(RunLock* lock) : lock_(lock) {}
    RunLock* lock_;
  };

  // The permit once every earlier caller is done; nullopt when `stop` is
  // requested first.
  std::optional<Permit> acquire(std::stop_token stop = {});

  // Callers waiting or holding the permit.
  std::uint64_t queued() const;

 private:
  void release();
  void advance();  // under the mutex: past the tickets given up

  mutable std::mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace ilvo::host::delegate
