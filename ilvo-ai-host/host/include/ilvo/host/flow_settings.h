// The waits of the host's flows: a run's deadline, the probe's deadline and
// the timeout of one provider request outside a model turn (a
// model-list page, the model metadata). Tests shorten them; messages keep
// naming the prescribed figures.
#pragma once

#include <chrono>

namespace ilvo::host {

struct FlowSettings {
  std::chrono::milliseconds run_deadline = std::chrono::seconds(600);
  std::chrono::milliseconds probe_deadline = std::chrono::seconds(120);
  std::chrono::milliseconds provider_request_timeout = std::chrono::seconds(30);
  // Connecting alone, within that request's timeout.
  std::chrono::milliseconds provider_connect_timeout = std::chrono::seconds(15);
};

}  // namespace ilvo::host
