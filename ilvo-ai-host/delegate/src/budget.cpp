#include "ilvo/host/delegate/budget.h"

namespace ilvo::host::delegate {

std::optional<std::string> Runtime::before_call() const {
  return budget->with([](const ChatResponseBudget& b) -> std::optional<std::string> {
    // calls + 1 reaching the limit leaves the host no call of its own.
    if (b.model_call_limit == 0 || b.model_calls >= b.model_call_limit - 1) return std::string(reserve_text);
    return b.next_call_token_stop();
  });
}

std::optional<std::string> Runtime::record(const Usage& usage, bool local_decision) const {
  return budget->with([&](ChatResponseBudget& b) {
    auto stop = b.record(usage.input_tokens, usage.output_tokens, std::nullopt);
    UsageEvent event;
    event.model_call = b.model_calls;
    event.reported = true;
    event.input_tokens = usage.input_tokens;
    event.output_tokens = usage.output_tokens;
    event.total_tokens = b.last_call_tokens;  // input plus output, saturated
    if (local_decision) event.local_decision = true;
    // Sent under the lock so that the host sees call numbers in order.
    events.send(std::move(event));
    return stop;
  });
}

}  // namespace ilvo::host::delegate
