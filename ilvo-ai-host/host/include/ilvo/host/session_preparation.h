// The host's half of preparing a conversation session: what it looks up
// before handing a request to the harness.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/flow_settings.h"

namespace ilvo::host {

// The output ceiling an Anthropic endpoint advertises for `model_id`: one
// GET of "<base>/models/<id>" (the id escaped as one segment), the reply read
// whole under the provider response cap. Its top-level "max_tokens" must be
// a whole number above 0. Failures are provider errors of the run.
std::expected<std::uint64_t, RunError> anthropic_output_ceiling(const brask::config::Connection& connection,
                                                                std::string_view model_id,
                                                                const std::optional<std::string>& api_key,
                                                                std::stop_token stop = {},
                                                                const FlowSettings& settings = {});

}  // namespace ilvo::host
