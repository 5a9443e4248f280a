// From a decision reply to the plan of one step: every chosen option is
// checked against the options its question offered, and every planned
// action is a prepared target of the space or one of two page-level actions
// (a short wait, a scroll by about a viewport).
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/client/action.h"
#include "ilvo/client/observation.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/delegate/records.h"
#include "ilvo/host/delegate/space.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/tool_operations.h"
#include "kit/json/value.h"

namespace ilvo::host::delegate {

inline constexpr std::string_view invalid_decision_message =
    "Qeth returned an invalid browser decision; no action was executed.";

// The chosen option of question `question_id`, validated against the
// question's criteria. A choice that breaks a rule also writes one
// diagnostic line to `diagnostics` (standard error in the run).
std::expected<std::string, RunError> selected(const Decisions& reply, const kit::json::Value& questions,
                                              std::string_view question_id, std::ostream& diagnostics);

// The operation name and its planned actions: empty for "done", "handoff"
// and "missing_text" (a type with no fitting value), one action otherwise.
struct StepPlan {
  std::string operation;
  std::vector<client::ObservationAction> actions;
  friend bool operator==(const StepPlan&, const StepPlan&) = default;
};

// `observation` is the one the space was built from (its viewport sets the
// scroll distance).
std::expected<StepPlan, RunError> step_plan(const Decisions& reply, const kit::json::Value& questions,
                                            const Space& space, std::span<const TextValue> text_values,
                                            const client::PageObservation& observation, std::ostream& diagnostics);

// Where a run's browser work goes: the client, the session of the run, the
// scope its observations are registered in (the run's own, or the host's for
// the final observation) and the host's tool bodies that do the work.
struct BrowserContext {
  client::IlvoClient client;
  std::optional<std::string> session;
  SharedScope scope;
  std::shared_ptr<const ToolOperations> operations;
};

inline constexpr double native_action_timeout_seconds = 15;
inline constexpr double native_action_wait_seconds = 0.2;

// Carries out planned actions on observation `observation_id` through the
// action tool's body (semantic mode, no finish conditions); the resulting
// observation is registered in the context's scope. A body that ends without
// a result gives the task-join error.
ToolOperationResult<brask::harness::toolkit::ToolOutput> native_action(const BrowserContext& context,
                                                                       std::string observation_id,
                                                                       std::vector<client::ObservationAction> actions,
                                                                       std::stop_token stop = {});

// Observes the current page of the context's session (else `session`)
// through the observe tool's body and registers it in the context's scope.
ToolOperationResult<brask::harness::toolkit::ToolOutput> observe_refresh(
    const BrowserContext& context, std::optional<double> wait = std::nullopt,
    std::optional<double> timeout = std::nullopt, std::optional<std::string> session = std::nullopt,
    IlvoObservationMode mode = IlvoObservationMode::semantic, std::stop_token stop = {});

}  // namespace ilvo::host::delegate
