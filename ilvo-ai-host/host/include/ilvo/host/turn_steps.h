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

// The answer to a call of a tool not offered now: the response ends once
// browser work was already stopped; otherwise the failure is counted (the
// second stops browser work) and the call gets the unavailable text.
std::expected<brask::harness::ToolOutput, brask::harness::Error> unavailable_browser_tool(
    BrowserHost& host, const brask::harness::native::ToolCall& call);

// The browser host as the turn loop's host.
class BrowserTurnHost {
 public:
  explicit BrowserTurnHost(std::shared_ptr<BrowserHost> host) : host_(std::move(host)) {}
  std::expected<std::vector<brask::harness::native::ToolDefinition>, brask::harness::Error> tools() const {
    return host_->offered_definitions();
  }
  std::expected<brask::harness::ToolOutput, brask::harness::Error> call_tool(
      const brask::harness::native::ToolCall& call, std::stop_token stop) {
    return call_browser_tool(*host_, call, std::move(stop));
  }
  std::expected<brask::harness::ToolOutput, brask::harness::Error> unavailable_tool(
      const brask::harness::native::ToolCall& call) {
    return unavailable_browser_tool(*host_, call);
  }
  BrowserHost& host() { return *host_; }

 private:
  std::shared_ptr<BrowserHost> host_;
};
static_assert(brask::harness::Host<BrowserTurnHost>);

}  // namespace ilvo::host
