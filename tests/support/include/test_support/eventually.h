#pragma once

// Waiting in tests for something another thread or process brings about.
// The deadline only ends a wait that would otherwise hang: a test passes as
// soon as the condition holds, so a loaded machine makes it slower, never
// wrong. A guessed short limit would turn load into a failure.

#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kEventualDeadline{60};

// The deadline of one wait for something that must come (a line, a lock, an
// exit): only a hang reaches it.
inline std::chrono::steady_clock::time_point hang_deadline() {
  return std::chrono::steady_clock::now() + kEventualDeadline;
}

// A limit a test waits out on purpose against a peer that stops halfway,
// where what comes before the stop (a head, a first line) must still arrive
// inside it. Loopback peers send that much long before this even on a loaded
// machine; it stays short enough to wait out.
inline constexpr std::chrono::seconds kLiveReplyLimit{3};

// Polls `pred` until it holds; false once `deadline` passed without it.
template <class P>
bool eventually(P pred, std::chrono::milliseconds deadline = kEventualDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
