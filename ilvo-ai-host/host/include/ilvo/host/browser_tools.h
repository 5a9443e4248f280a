// The browser tool values besides `ilvo_status` and `ilvo_notifications`
// (status_tools.h): each holds its own copies of what its calls need (model
// capability profile, RPC client, pinned session, a share of the observation
// scope) and the shared operations.
//
// A call parses its argument record, applies the tool's checks and the pinned
// session, then hands the record with fresh copies of the state to its
// operation (tool_operations.h). Every IlvoToolError, from a check or from
// the operation, reaches the model through tool_error_json. Schemas are built
// afresh at each `parameters()` call.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/client.h"
#include "ilvo/host/tool_operations.h"
#include "kit/json/value.h"

namespace ilvo::host {

// Narrows the "mode" enumeration of a finished schema to auto and semantic
// unless image tool results are supported; "default" stays.
kit::json::Value limit_modes_without_images(kit::json::Value schema, CapabilitySupport image_tool_results);

// Presents each browser operation to the harness as a small tool value with a name, a description,
// a schema and a call. Every tool is built from the same BrowserToolState and keeps what it needs
// as members, so it does not depend on that state object afterwards. Copies of a tool have their
// own pinned session but work on the same observation scope and operations. The register functions
// at the end turn the finished tools into entries for the registry. Which members a class holds
// shows what its calls can use: a tool without a scope has none to hand on.
class BeginTaskTool {
 public:
  explicit BeginTaskTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_begin_task"; }
  std::string description() const;  // names the image support
  kit::json::Value parameters() const;
  // A default stop_token has no stop state, so a call made without one can never be asked to stop
  // through it. The method is const, so whatever a call changes lies behind the shared handles and
  // not in the tool.
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  ModelCapabilityProfile profile_;
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// Holds neither a capability profile nor a scope, so a call has no observation scope to pass to
// its operation.
class IlvoCurrentPageTool {
 public:
  explicit IlvoCurrentPageTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_current_page"; }
  // Returns a view, so the text must outlive the call. A description put together at run time
  // needs an owned string, as in BeginTaskTool.
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  std::shared_ptr<const ToolOperations> operations_;
};

// Like the current-page tool, it holds no scope; its arguments add a required URL and the profile
// that validate_profile_selection checks.
class IlvoCaptureTool {
 public:
  explicit IlvoCaptureTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_capture"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  std::shared_ptr<const ToolOperations> operations_;
};

// The profile matters because the arguments have a "mode" field. Narrowing the schema with
// limit_modes_without_images only changes what the model is shown: the argument record knows
// nothing of the profile, so a call naming another mode can still be read.
class IlvoNavigateTool {
 public:
  explicit IlvoNavigateTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_navigate"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  ModelCapabilityProfile profile_;
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// Unlike the capture tool it holds a share of the scope, and its URL is optional.
class IlvoReadTool {
 public:
  explicit IlvoReadTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_read"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// IlvoRecallArgs has no session field, so the pinned session is the only one this tool can supply
// itself.
class IlvoRecallTool {
 public:
  explicit IlvoRecallTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_recall"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// Holds a capability profile although its arguments have no mode. As with the recall tool, the
// model cannot name a session in the call.
class IlvoRecallVisualTool {
 public:
  explicit IlvoRecallVisualTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_recall_visual"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  ModelCapabilityProfile profile_;
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// The model may name a session in the call, and the pinned session is applied before the operation
// gets the record.
class IlvoObserveTool {
 public:
  explicit IlvoObserveTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_observe"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  ModelCapabilityProfile profile_;
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// The one tool here without a pinned session: its arguments name an observation and no session,
// and the scope is the state it has for resolving that name.
class IlvoFindTool {
 public:
  explicit IlvoFindTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_find"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  client::IlvoClient client_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// Its arguments identify the page by observation_id and have no session field, so a session can
// come from pinned_ but not from the model's JSON.
class IlvoActionTool {
 public:
  explicit IlvoActionTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_action"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  ModelCapabilityProfile profile_;
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

// The order inside a call matters: the seconds check and pinning come first, then
// validate_wait_and_act_args. The native action is made only once the wait has resolved one
// target, since wait_and_act_observation_action needs its reference.
class IlvoWaitAndActTool {
 public:
  explicit IlvoWaitAndActTool(const BrowserToolState& state);
  std::string_view name() const { return "ilvo_wait_and_act"; }
  std::string_view description() const;
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  ModelCapabilityProfile profile_;
  client::IlvoClient client_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  std::shared_ptr<const ToolOperations> operations_;
};

namespace delegate {

// `ilvo_delegate_browser`. Built with the scope's decision-model profiles
// copied under its lock; records in the scope whether there were any. The
// host registers it only when `has_profiles()`.
class BrowserTool {
 public:
  // Building this tool has an effect outside it, since it records in the shared scope whether
  // profiles exist. That happens even when the tool is then not registered.
  BrowserTool(const BrowserToolState& state, std::optional<std::string> selected_profile);
  std::string_view name() const { return "ilvo_delegate_browser"; }
  std::string description() const;  // the fixed text, then the profile names joined by ", "
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

  // Answers from the copy taken at construction, so profiles added to the scope later do not
  // change it. Ask before moving the tool into register_delegate_browser_tool.
  bool has_profiles() const { return !profiles_.empty(); }
  // The reference points into this tool and is valid only while the tool exists; copy the profiles
  // if they must outlive it.
  const DecisionProfiles& profiles() const { return profiles_; }

 private:
  client::IlvoClient client_;
  // Fixed at construction, in contrast to delegate::Args::profile, which the model may give in
  // each call.
  std::optional<std::string> selected_profile_;
  std::optional<std::string> pinned_;
  SharedScope scope_;
  // Members are initialised in declaration order, so scope_ is ready before profiles_ is filled.
  // Keep that order if the members are rearranged.
  DecisionProfiles profiles_;
  std::shared_ptr<const ToolOperations> operations_;
};

}  // namespace delegate

// Each register function takes its tool by value: a caller that is done with the tool can move it
// in and avoid another copy of the client and strings. It only returns an entry, so the order of
// the tools is decided by the code that adds the entries to the registry.
brask::harness::toolkit::ToolEntry register_begin_task_tool(BeginTaskTool tool);
brask::harness::toolkit::ToolEntry register_current_page_tool(IlvoCurrentPageTool tool);
brask::harness::toolkit::ToolEntry register_capture_tool(IlvoCaptureTool tool);
brask::harness::toolkit::ToolEntry register_navigate_tool(IlvoNavigateTool tool);
brask::harness::toolkit::ToolEntry register_read_tool(IlvoReadTool tool);
brask::harness::toolkit::ToolEntry register_recall_tool(IlvoRecallTool tool);
brask::harness::toolkit::ToolEntry register_recall_visual_tool(IlvoRecallVisualTool tool);
brask::harness::toolkit::ToolEntry register_observe_tool(IlvoObserveTool tool);
brask::harness::toolkit::ToolEntry register_find_tool(IlvoFindTool tool);
brask::harness::toolkit::ToolEntry register_action_tool(IlvoActionTool tool);
brask::harness::toolkit::ToolEntry register_wait_and_act_tool(IlvoWaitAndActTool tool);
// Makes no check for profiles itself that its signature could report: it returns an entry, not an
// optional. The caller must therefore decide with has_profiles() first.
brask::harness::toolkit::ToolEntry register_delegate_browser_tool(delegate::BrowserTool tool);

}  // namespace ilvo::host
