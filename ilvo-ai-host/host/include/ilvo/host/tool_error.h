// What the model sees of a failed browser tool call: the toolkit's execution
// error built from an `IlvoToolError`, with its kind, retry hint and code.
// Domain errors become a small object shaped like the browser's error
// envelope; errors the browser reported reach the model as its own envelope;
// internal failures only as the kind's generic text.
#pragma once

#include <string>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/host/errors.h"
#include "kit/json/value.h"

namespace ilvo::host {

// Never fails: every variant has its mapping.
brask::harness::toolkit::ToolExecutionError tool_error_json(IlvoToolError error);

// An error the browser returned: `failure` is the envelope as JSON (status,
// request_id, error); a stale observation gets a recovery hint in
// error.details.
brask::harness::toolkit::ToolExecutionError rpc_failure_tool_error(const std::string& code, bool retryable,
                                                                   kit::json::Value failure, IlvoToolError source);

inline constexpr std::string_view observation_unknown_message =
    "This observation handle is not available in this chat. Copy the exact ID from the current-turn evidence "
    "catalog or the latest tool result. If no applicable handle is available, use an advertised task tool to read "
    "or observe the required page. Existing retained evidence remains available.";

inline constexpr std::string_view stale_recovery_hint =
    "Call ilvo_observe once for the visible page and use only refs shown for its new observation ID. Do not repeat "
    "the stale action or use ilvo_current_page metadata as action evidence.";

}  // namespace ilvo::host
