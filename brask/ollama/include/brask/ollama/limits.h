// Time limits of many exchanges kept by one thread: each registered limit
// requests a stop on its source when it passes, unless it was withdrawn
// first. A thread per limit would make every idle connection cost two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace brask::local::ollama {

class LimitTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // A registered limit; dropping it withdraws the limit.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : timer_(std::exchange(o.timer_, nullptr)), key_(o.key_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class LimitTimer;
    Registration(LimitTimer* timer, std::pair<Clock::time_point, std::uint64_t> key) : timer_(timer), key_(key) {}
    LimitTimer* timer_ = nullptr;
    std::pair<Clock::time_point, std::uint64_t> key_;
  };

  LimitTimer() = default;
  LimitTimer(const LimitTimer&) = delete;
  LimitTimer& operator=(const LimitTimer&) = delete;
  ~LimitTimer();

  // Starts the timer's thread if it is not running yet; throws
  // std::system_error when no thread can be made.
  void start();
  // Requests a stop on `source` once `after` has passed. Starts the thread
  // on first use (same failure as start()).
  Registration add(Clock::duration after, std::stop_source source);

 private:
  void run(std::stop_token stop);
  void withdraw(const std::pair<Clock::time_point, std::uint64_t>& key);

  std::mutex m_;
  std::condition_variable_any changed_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::stop_source> due_;  // guarded by m_
  std::uint64_t next_ = 0;                                                       // guarded by m_
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace brask::local::ollama
