/*
 * Runs an agent loop on a worker thread while the calling thread writes the events it queues, and
 * derives run limits and the pinned session text. One stop source cancels the loop, on the
 * caller's stop or a failed write; the other tells the receiver that the loop has returned.
 */
#include "ilvo/host/prompt_run.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace ilvo::host {

LoopWithEvents run_loop_writing_events(
    const std::function<std::expected<void, brask::harness::Error>(std::stop_token)>& loop, HostEventReceiver& events,
    const EventWriter& write, const std::function<void()>& after_loop, std::stop_token stop) {
  std::stop_source cancel;
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  std::stop_source finished;
  std::optional<std::expected<void, brask::harness::Error>> result;
  // Declared after the state the worker uses by reference, so it is destroyed, and thereby joined,
  // before that state.
  std::jthread worker;
  try {
    worker = std::jthread([&] {
      result = loop(cancel.get_token());
      finished.request_stop();
    });
  } catch (const std::system_error& e) {
    // This prompt cannot run; a chat answers it with its error and goes on.
    return {std::unexpected(brask::harness::Error::thread_start(e.code().message())), std::nullopt};
  }
  // Events are taken in batches: one lock and at most one wake-up for all
  // that queued while the previous batch was being written.
  std::vector<HostEvent> batch;
  while (events.receive_batch(batch, finished.get_token())) {
    for (const auto& event : batch) {
      if (auto written = write(event); !written) {
        cancel.request_stop();
        // The worker writes result, so it must be joined before result is read.
        worker.join();
        return {std::move(*result), written.error()};
      }
    }
    batch.clear();
  }
  worker.join();
  // Runs before the final drain, so events it queues are still written.
  if (after_loop) after_loop();
  for (auto& event : events.drain()) {
    if (auto written = write(event); !written) return {std::move(*result), written.error()};
  }
  return {std::move(*result), std::nullopt};
}

// Zero becomes 1 and 500 becomes 128.
std::uint64_t run_turn_limit(std::uint64_t max_turns) { return std::clamp<std::uint64_t>(max_turns, 1, 128); }

std::uint64_t run_tool_call_limit(std::uint64_t turn_limit) {
  constexpr std::uint64_t per_turn = 64;
  // 128 turns allow 8192 calls; a product that would overflow becomes the largest value instead.
  return turn_limit > std::numeric_limits<std::uint64_t>::max() / per_turn ? std::numeric_limits<std::uint64_t>::max()
                                                                           : turn_limit * per_turn;
}

std::string pinned_session_text(const std::optional<std::string>& session_id) {
  if (!session_id) return {};
  constexpr std::string_view head = "Browser tools, when needed, are pinned to session ";
  constexpr std::string_view tail =
      ". This is browsing context, not a requirement to browse. Ordinary writing and questions still use a direct "
      "answer. Observation refs must come from this chat and the exact observation shown.";
  std::string text(head);
  text += *session_id;
  text += tail;
  return text;
}

}  // namespace ilvo::host
