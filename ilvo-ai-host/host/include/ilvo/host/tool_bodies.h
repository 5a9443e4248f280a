// The browser tool bodies: the blocking work behind each tool's call
// wrapper. A body checks its handle against the chat's observation scope,
// picks the observation mode, calls the browser, checks that the reply stayed
// in the pinned session, registers what it got and shapes the output.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ilvo/host/environment.h"
#include "ilvo/host/tool_operations.h"

namespace ilvo::host {

// The timing of the bodies: the programs use the defaults, tests inject a
// clock and a sleep that advances it.
struct BodySettings {
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> verification_window{3.0};
  std::chrono::duration<double> verification_min_remaining{0.3};
  double verification_poll_wait = 0.2;
  double wait_and_act_default_timeout = 30.0;
  double wait_and_act_default_poll = 0.5;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::duration<double>)> sleep;  // empty: the thread sleeps
  // The delegate run, built above this library and handed in by the
  // program; empty: the tool answers that it is not available.
  // It does its browser work through the bodies it is handed.
  std::function<brask::harness::toolkit::ToolResult(DelegateInputs, const ToolOperations&, std::stop_token)> delegate;
};

// The batch deadline of an action, in seconds.
ToolOperationResult<double> chat_action_timeout(const IlvoActionArgs& args);

// Accepts the reply when no session is pinned or it is the pinned one
// (ASCII case ignored).
ToolOperationResult<void> ensure_pinned_observation_session(
    const client::RpcResponse<client::ObservationOperationData>& reply, const std::optional<std::string>& pinned);

// White space collapsed and trimmed, then Unicode lower case.
std::string normalize_match_text(std::string_view text);
bool observation_satisfies_wait_condition(const client::PageObservation& observation,
                                          const IlvoWaitAndActCondition& condition);
std::vector<const client::ObservationElement*> wait_and_act_targets(const client::PageObservation& observation,
                                                                    const IlvoWaitAndActAction& action);
IlvoToolError wait_and_act_timeout_error(const IlvoWaitAndActArgs& args, double timeout_seconds);

class BrowserToolBodies final : public ToolOperations {
 public:
  explicit BrowserToolBodies(BodySettings settings = {}, Environment environment = Environment::process())
      : settings_(std::move(settings)), environment_(std::move(environment)) {}

  ToolOperationResult<brask::harness::toolkit::ToolOutput> navigate(NavigateInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> observe(ObserveInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> action(ActionInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> wait_and_act(WaitAndActInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> recall(RecallInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> recall_visual(RecallVisualInputs in) const override;
  ToolOperationResult<IlvoCurrentPageOutput> current_page(CurrentPageInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> read(ReadInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> find(FindInputs in) const override;
  ToolOperationResult<IlvoCaptureOutput> capture(CaptureInputs in) const override;
  ToolOperationResult<brask::harness::toolkit::ToolOutput> begin_task(BeginTaskInputs in,
                                                                      std::stop_token stop) const override;
  brask::harness::toolkit::ToolResult delegate_browser(DelegateInputs in, std::stop_token stop) const override;

 private:
  std::optional<std::string> project_id() const { return environment_.get("ILVO_PROJECT_ID"); }
  void sleep_for(std::chrono::duration<double> d) const;

  BodySettings settings_;
  Environment environment_;
};

}  // namespace ilvo::host
