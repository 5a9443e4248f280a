// The part of a prompt run that runs the agent loop beside the host's event
// channel: every event is written as it arrives, a failed write stops the
// loop at once, and events still queued when the loop ends are written after
// the host has reported its open previews. A loop thread the system cannot
// start is the loop's error ("Could not start the AI runtime: ..."), and no
// event is written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "brask/harness/error.h"
#include "ilvo/host/host_events.h"

namespace ilvo::host {

// Writes one event line; chat writes to standard output, run discards.
using EventWriter = std::function<std::expected<void, std::error_code>(const HostEvent&)>;

struct LoopWithEvents {
  std::expected<void, brask::harness::Error> loop;  // meaningless after a write failure
  std::optional<std::error_code> write_failure;
};

// Runs `loop` on a thread of its own, handing it a token that the caller's
// token and a failed write both stop, and writes events from `events` on
// the calling thread until the loop ends; then `after_loop` and the events
// still queued, in order.
LoopWithEvents run_loop_writing_events(
    const std::function<std::expected<void, brask::harness::Error>(std::stop_token)>& loop, HostEventReceiver& events,
    const EventWriter& write, const std::function<void()>& after_loop, std::stop_token stop = {});

// The run's model-turn limit T kept within 1..128, and its tool-call limit
// T x 64 (saturating).
std::uint64_t run_turn_limit(std::uint64_t max_turns);
std::uint64_t run_tool_call_limit(std::uint64_t turn_limit);

// The sentence pinning browser tools to the session, or nothing without one.
std::string pinned_session_text(const std::optional<std::string>& session_id);

}  // namespace ilvo::host
