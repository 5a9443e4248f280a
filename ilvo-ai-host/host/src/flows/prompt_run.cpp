#include "ilvo/host/prompt_run.h"

#include <thread>

namespace ilvo::host {

LoopWithEvents run_loop_writing_events(
    const std::function<std::expected<void, brask::harness::Error>(std::stop_token)>& loop, HostEventReceiver& events,
    const EventWriter& write, const std::function<void()>& after_loop, std::stop_token stop) {
  std::stop_source cancel;
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  std::stop_source finished;
  std::optional<std::expected<void, brask::harness::Error>> result;
  std::jthread worker([&] {
    result = loop(cancel.get_token());
    finished.request_stop();
  });
  while (auto event = events.receive(finished.get_token())) {
    if (auto written = write(*event); !written) {
      cancel.request_stop();
      worker.join();
      return {std::move(*result), written.error()};
    }
  }
  worker.join();
  if (after_loop) after_loop();
  for (auto& event : events.drain()) {
    if (auto written = write(event); !written) return {std::move(*result), written.error()};
  }
  return {std::move(*result), std::nullopt};
}

}  // namespace ilvo::host
