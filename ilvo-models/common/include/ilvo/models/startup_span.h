// Start-up stage lines on standard error:
//   [startup] pid=<pid> stage=<stage> event=begin
//   [startup] pid=<pid> stage=<stage> event=end elapsed_ms=<ms with 3 decimals>
// The begin line is written by `begin`, the end line when the span is
// dropped. Each line is written whole under one lock, so stages timed on
// different threads never mix within a line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace ilvo::models {

class StartupSpan {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the lines go; standard error unless a test captures them.
  using Sink = std::function<void(std::string_view line)>;

  [[nodiscard]] static StartupSpan begin(std::string_view stage);
  [[nodiscard]] static StartupSpan begin(std::string_view stage, Sink sink);

  StartupSpan(StartupSpan&& other) noexcept;
  StartupSpan& operator=(StartupSpan&&) = delete;
  StartupSpan(const StartupSpan&) = delete;
  StartupSpan& operator=(const StartupSpan&) = delete;
  ~StartupSpan();

  // The end line's elapsed-time text: milliseconds with exactly three
  // decimals (0.0004 s gives "0.400").
  static std::string elapsed_ms_text(Clock::duration elapsed);

 private:
  StartupSpan(std::string stage, Sink sink);

  std::string stage_;
  Sink sink_;
  Clock::time_point started_;
  bool active_ = true;
};

}  // namespace ilvo::models
