// The seam between the browser tools' call wrappers (parse, check, pin, copy
// the tool state) and the work behind them (browser calls, observation scope,
// evidence, the begin-task and delegate runs).
//
// A tool value holds a shared `ToolOperations` and hands each call's checked
// record and fresh copies of its state to one operation. The inputs of each
// operation are exactly what that tool passes: no operation sees the tool
// value itself, and the find operation gets no session.
//
// Blocking operations run on a worker of their own through
// `run_tool_operation`, so an abandoned call leaves them running to their
// end. `begin_task` and `delegate_browser` run on the calling thread with the
// call's stop token and start their own blocking work.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/client.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/tool_arguments.h"
#include "ilvo/host/tool_calls.h"
#include "kit/json/value.h"

namespace ilvo::host {

using SharedScope = std::shared_ptr<ObservationScope>;
// The configured decision-model profiles, by name in ascending byte order;
// the same type as the scope's `delegate_configs`.
using DecisionProfiles = std::map<std::string, kit::json::Value>;

// The inputs of each operation. `args` is the record after the tool's checks
// and pinning; the rest are copies made for this call.
struct NavigateInputs {
  IlvoNavigateArgs args;  // pinned: session_id replaced, profile and proxy absent
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct ObserveInputs {
  IlvoObserveArgs args;  // pinned: session_id replaced; reading session prepared
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct ActionInputs {
  IlvoActionArgs args;  // seconds checked; the pinned session comes only as the copy
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct WaitAndActInputs {
  IlvoWaitAndActArgs args;  // seconds checked, pinned, validate_wait_and_act_args passed
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct RecallInputs {
  IlvoRecallArgs args;  // unchecked
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct RecallVisualInputs {
  IlvoRecallVisualArgs args;  // unchecked
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct CurrentPageInputs {
  IlvoCurrentPageArgs args;  // seconds and metadata-only checked; pinned
  client::IlvoClient client;
};
struct ReadInputs {
  IlvoReadArgs args;  // seconds checked, pinned, profile rule passed; reading session prepared
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct FindInputs {
  IlvoFindArgs args;  // as read
  client::IlvoClient client;
  SharedScope scope;
};
struct CaptureInputs {
  IlvoCaptureArgs args;  // seconds checked, pinned (proxy dropped), profile rule passed
  client::IlvoClient client;
};
struct BeginTaskInputs {
  BeginTaskArgs args;  // as read: the operation pins and checks
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
};
struct DelegateInputs {
  delegate::Args args;  // as read: the operation validates
  client::IlvoClient client;
  std::optional<std::string> selected_profile;
  std::optional<std::string> pinned_session;
  SharedScope scope;
  DecisionProfiles profiles;  // the tool's copy, taken when it was built
};

class ToolOperations {
 public:
  virtual ~ToolOperations() = default;

  // Blocking; each runs on a worker of its own. Errors reach the model
  // through tool_error_json.
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> navigate(NavigateInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> observe(ObserveInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> action(ActionInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> wait_and_act(WaitAndActInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> recall(RecallInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> recall_visual(RecallVisualInputs in) const = 0;
  virtual ToolOperationResult<IlvoCurrentPageOutput> current_page(CurrentPageInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> read(ReadInputs in) const = 0;
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> find(FindInputs in) const = 0;
  virtual ToolOperationResult<IlvoCaptureOutput> capture(CaptureInputs in) const = 0;

  // On the calling thread; `stop` is the call's. An IlvoToolError reaches
  // the model through tool_error_json.
  virtual ToolOperationResult<brask::harness::toolkit::ToolOutput> begin_task(BeginTaskInputs in,
                                                                              std::stop_token stop) const = 0;
  // On the calling thread; the whole tool result, errors included.
  virtual brask::harness::toolkit::ToolResult delegate_browser(DelegateInputs in, std::stop_token stop) const = 0;
};

// What the browser host gives every tool value; each keeps only what its
// table row holds. The tool catalog builds values with no operations.
struct BrowserToolState {
  ModelCapabilityProfile profile;
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;
  std::shared_ptr<const ToolOperations> operations;
};

}  // namespace ilvo::host
