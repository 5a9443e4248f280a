// The host side of one agent run or chat prompt: the browser tools offered
// to the harness, the pinned session, a share of the run's observation
// scope, the events reported to the flow, and the state the chat policy
// keeps around each model call. One host per `run` and per chat prompt,
// dropped when it ends.
//
// Every mutable part has its own lock and no operation holds two; events
// are sent after the lock that produced them is released.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/client/client.h"
#include "ilvo/host/element_labels.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/loop_guard.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/stream_report.h"
#include "ilvo/host/tool_arguments.h"
#include "ilvo/host/tool_operations.h"
#include "ilvo/host/tool_previews.h"
#include "kit/json/value.h"

namespace ilvo::host {

// The policy's per-run record: the loop guard and the evidence progress,
// under one lock.
struct TurnState {
  ChatToolLoopGuard loop_guard{PolicyLimits{}};
  completion::EvidenceProgress evidence_progress{PolicyLimits{}};
};

// A finished call as the turn loop hands it to the receipt.
struct FinishedCall {
  std::string_view id;
  std::string_view tool_name;
  std::string_view arguments;  // the model's JSON text
};

// What the model gets back for a finished call.
struct ToolReceipt {
  std::vector<std::pair<std::string, std::string>> images;  // (media type, base64)
  kit::json::Value content;
  bool is_error = false;
};

class BrowserHost {
 public:
  // Registers the thirteen browser tools in their fixed order, each with its
  // own copies of what it takes, then `ilvo_delegate_browser` when the scope
  // holds a decision-model profile. Offers only `ilvo_begin_task`.
  BrowserHost(const client::IlvoClient& client, std::optional<std::string> session_id,
              const ModelCapabilityProfile& profile, SharedScope scope, HostEventSender events,
              ChatResponseBudget budget, std::shared_ptr<const ToolOperations> operations);

  // Never waits; dropped when the flow's receiver is gone.
  void send(HostEvent event) const { events_.send(std::move(event)); }

  // The label of the element an action call targets.
  std::optional<std::string> label(std::string_view arguments) const { return element_labels_.label(arguments); }

  void preview(const kit::json::Value& object) { previews_.preview(object); }
  void finish_preparations() { previews_.finish_preparations(); }
  // A call the loop is about to run is no longer being prepared.
  void forget_preview(std::string_view id) { previews_.forget(id); }
  // Reports a finished call (activity and record) and builds its result.
  ToolReceipt receipt(const FinishedCall& call, const brask::harness::toolkit::ToolOutput& output, bool success,
                      std::string_view status);

  // The stream side of one model call (the provider turn's host).
  StreamReport stream_report(ProgressPace pace = {}) { return StreamReport(previews_, std::move(pace)); }

  const brask::harness::toolkit::ToolRegistry& tools() const { return tools_; }
  // The definitions of `tools` whose names are offered now, in tool order.
  std::vector<brask::harness::toolkit::ToolDefinition> offered_definitions() const;

  const std::optional<std::string>& session_id() const { return session_id_; }
  const SharedScope& scope() const { return scope_; }
  const ElementLabels& element_labels() const { return element_labels_; }
  ElementLabels& element_labels() { return element_labels_; }

  // The policy's state.
  std::shared_ptr<Guarded<ChatResponseBudget>> budget;
  Guarded<std::vector<std::string>> offered_tools;
  Guarded<TurnState> turn_state;
  Guarded<std::optional<std::string>> stop_reason;
  std::atomic<bool> turn_limit_advice{false};  // the `run` command sets it

 private:
  brask::harness::toolkit::ToolRegistry tools_;
  std::optional<std::string> session_id_;
  SharedScope scope_;
  HostEventSender events_;
  ToolPreviews previews_;
  ElementLabels element_labels_;
};

}  // namespace ilvo::host
