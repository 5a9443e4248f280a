// The mode of an observation a browser tool asks for, and after an `auto`
// request whether to keep the semantic reply or observe again with pixels.
// Both give the reason the CAPABILITY line shows the model.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ilvo/client/client.h"
#include "ilvo/client/observation.h"
#include "ilvo/host/environment.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/run_options.h"
#include "ilvo/host/tool_arguments.h"

namespace ilvo::host {

// The mode to send and why; an explicit hybrid or visual request without
// supported image tool results is refused.
std::expected<std::pair<client::ObservationMode, std::string>, IlvoToolError> resolve_observation_mode(
    IlvoObservationMode requested, const ImageSettings& settings, TaskMode task_intent);

struct FinalObservation {
  client::RpcResponse<client::ObservationOperationData> reply;
  std::string reason;
};

// After an `auto` request answered semantically with image support: a visual
// task observes the reply's session again in hybrid mode (the first reply is
// dropped; a failed request fails the call); any other task keeps it.
std::expected<FinalObservation, IlvoToolError> finalize_auto_observation(
    const client::IlvoClient& client, client::RpcResponse<client::ObservationOperationData> reply,
    IlvoObservationMode requested, const ImageSettings& settings, TaskMode task_intent, std::string reason,
    std::optional<double> timeout, std::optional<double> wait, const Environment& environment);

}  // namespace ilvo::host
