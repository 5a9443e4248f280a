// What the browser host does for each tool call of the turn loop: the
// capture gate, the loop guard before and after, the reading evidence a
// call invalidates, the running activity, the tool itself, the evidence
// progress, and the receipt that becomes the model's result.
#pragma once

#include <stop_token>
#include <string_view>

#include "brask/harness/turn_loop.h"
#include "ilvo/host/browser_host.h"

namespace ilvo::host {

inline constexpr std::string_view capture_not_requested =
    "HTML source inspection was not requested. Use ilvo_read for text or ilvo_observe for controls.";

// Whether a begin-task call keeps the current reading evidence: a read
// task, or an interact task on the current page; arguments that are not
// JSON keep it too.
bool begin_task_keeps_reading_evidence(std::string_view arguments);

std::expected<brask::harness::ToolOutput, brask::harness::Error> call_browser_tool(
    BrowserHost& host, const brask::harness::native::ToolCall& call, std::stop_token stop);

}  // namespace ilvo::host
