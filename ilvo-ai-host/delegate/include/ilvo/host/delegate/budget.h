// A delegate run's share of the host's response: decision calls count in the
// same budget as the host's own model calls, so one call always stays for
// the host's verification and final answer, and every decision call is
// reported to the host as a usage event.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ilvo/host/delegate/records.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/loop_guard.h"
#include "ilvo/host/observation_scope.h"

namespace ilvo::host::delegate {

// The stop text when the next call would take the host's last one.
inline constexpr std::string_view reserve_text =
    "Returning to host with one model call reserved for verification and the final answer";

// The response runtime a run copies from the host when it starts. Without
// one a run makes no budget checks and sends no events.
struct Runtime {
  HostEventSender events;
  std::shared_ptr<Guarded<ChatResponseBudget>> budget;

  // A stop text when one more decision call does not fit; changes nothing.
  std::optional<std::string> before_call() const;
  // Counts one answered decision call and reports its usage; a stop text
  // when the response's tokens are now over the limit. The event is sent
  // either way.
  std::optional<std::string> record(const Usage& usage, bool local_decision) const;
};

}  // namespace ilvo::host::delegate
