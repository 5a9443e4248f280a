/*
 * Turns a decision reply into the browser action of one step and runs such actions through the
 * host's operations. selected reads one answer and accepts it only if it fits the options its
 * question offered. step_plan calls it for the operation first, then for the target, key or value
 * which that operation needs, and builds the action from the space's prepared target.
 * native_action and observe_refresh check their time limits, pack the arguments and hand them to
 * run_tool_operation with the stop token.
 */
#include "ilvo/host/delegate/operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include "ilvo/host/tool_calls.h"
#include "kit/json/number_text.h"

namespace ilvo::host::delegate {
namespace {

using client::ObservationAction;
using client::ObservationActionKind;

RunError provider_error(std::string message) { return RunError::provider(std::move(message)); }

// NaN and the infinities are refused along with values outside 0 to 1.
bool unit_interval(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

std::string non_finite(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf"; }

// Shortest round-trip digits without an exponent ("1", "0.25").
std::string plain_number(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // The longest doubles in fixed form take somewhat over 300 characters, so the buffer always
  // suffices and the error code need not be looked at.
  char buffer[400];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed).ptr;
  return std::string(buffer, end);
}

// Shortest round-trip form that always shows a fraction or exponent ("1.0").
std::string marked_number(double v) { return std::isfinite(v) ? kit::json::format_double(v) : non_finite(v); }

std::string eight_places(double v) { return std::isfinite(v) ? fmt::format("{:.8f}", v) : non_finite(v); }

// Every rule a choice must pass against the options its question offered;
// on a failure the diagnostic line shows the figures that matter.
bool valid_choice(const Choice& c, const kit::json::Object& options, std::ostream& diagnostics) {
  double total = 0;
  double maximum = 0;
  bool any = false;
  bool probabilities_valid = true;
  for (const auto& [name, p] : c.probabilities) {
    total += p;
    // The first probability replaces the starting 0, so the diagnostic shows a true maximum even
    // if all are negative: a lone -0.2 is shown as -0.2, not as 0.
    maximum = any ? std::max(maximum, p) : p;
    any = true;
    if (!unit_interval(p)) probabilities_valid = false;
  }
  const bool kind_valid = c.type == "choice";
  const bool choice_known = options.contains(c.choice);
  const auto chosen = c.probabilities.find(c.choice);
  // Equal sizes plus every option being present means the two key sets are the same: no option is
  // left out and no extra one is slipped in.
  const bool every_option =
      c.probabilities.size() == options.size() &&
      std::ranges::all_of(options, [&](const auto& o) { return c.probabilities.contains(o.first); });
  // The sum may be off by about 0.01: 0.5, 0.3 and 0.19 add up to 0.99 and pass, while a total of
  // 0.98 fails. The small extra in the limit absorbs floating-point rounding. The chosen option
  // must also be the most probable, with ties allowed: choosing b from a 0.6 and b 0.4 is refused.
  const bool valid =
      kind_valid && choice_known && unit_interval(c.confidence) && every_option && probabilities_valid &&
      !(std::fabs(total - 1.0) > 0.010000001) && chosen != c.probabilities.end() &&
      std::ranges::none_of(c.probabilities, [&](const auto& p) { return p.second > chosen->second + 0.000001; });
  if (!valid)
    diagnostics << "qeth_invalid_decision expected=" << options.size() << " returned=" << c.probabilities.size()
                << " total=" << eight_places(total) << " kind_valid=" << (kind_valid ? "true" : "false")
                << " choice_known=" << (choice_known ? "true" : "false") << " confidence=" << plain_number(c.confidence)
                << " chosen_probability="
                << (chosen == c.probabilities.end() ? std::string("None")
                                                    : "Some(" + marked_number(chosen->second) + ")")
                << " maximum_probability=" << eight_places(maximum) << '\n';
  return valid;
}

// The position i of a "value_i" option.
std::optional<std::size_t> value_position(std::string_view option) {
  constexpr std::string_view prefix = "value_";
  if (!option.starts_with(prefix)) return std::nullopt;
  option.remove_prefix(prefix.size());
  std::size_t i = 0;
  // The whole rest must be digits: "value_12" gives 12, while "value_", "value_1x", "value_-1" and
  // a number too large for size_t give nothing.
  const auto [end, ec] = std::from_chars(option.data(), option.data() + option.size(), i);
  if (ec != std::errc() || end != option.data() + option.size()) return std::nullopt;
  return i;
}

IlvoToolError no_operations() {
  return IlvoToolError::text(IlvoToolError::Kind::join, "the run has no browser operations");
}

}  // namespace

// Returns the chosen option of one question. The options come from the questions that were sent,
// not from the reply, so a reply cannot widen its own choice. A question without an object of
// string criteria is an error before the answer is looked at.
std::expected<std::string, RunError> selected(const Decisions& reply, const kit::json::Value& questions,
                                              std::string_view question_id, std::ostream& diagnostics) {
  const kit::json::Value* question = questions.find(question_id);
  const kit::json::Value* criteria = question ? question->find("criteria") : nullptr;
  const kit::json::Object* options = criteria ? criteria->if_object() : nullptr;
  if (!options || !std::ranges::all_of(*options, [](const auto& o) { return o.second.is_string(); }))
    return std::unexpected(provider_error("Invalid Qeth question"));
  const kit::json::Value* answer = reply.answers.find(question_id);
  if (!answer) return std::unexpected(provider_error("Qeth omitted " + std::string(question_id)));
  auto choice = read_choice(*answer);
  if (!choice) return std::unexpected(provider_error("Qeth returned invalid " + std::string(question_id)));
  if (!valid_choice(*choice, *options, diagnostics))
    return std::unexpected(provider_error(std::string(invalid_decision_message)));
  return std::move(choice->choice);
}

// For example, "type" leads to the question "type_target"; if that gives "e5", "value_for_e5" is
// read next, and "value_1" there puts the second supplied text into the action. Answers to
// questions off this path are not read, so a fault in them does not stop the step. An operation
// that matches no branch comes back with no actions, for the caller to handle.
std::expected<StepPlan, RunError> step_plan(const Decisions& reply, const kit::json::Value& questions,
                                            const Space& space, std::span<const TextValue> text_values,
                                            const client::PageObservation& observation, std::ostream& diagnostics) {
  auto operation = selected(reply, questions, "operation", diagnostics);
  if (!operation) return std::unexpected(std::move(operation.error()));
  StepPlan plan{std::move(*operation), {}};

  if (space.actions.contains(plan.operation)) {
    auto ref = selected(reply, questions, plan.operation + "_target", diagnostics);
    if (!ref) return std::unexpected(std::move(ref.error()));
    const SpaceTarget* target = space.target(plan.operation, *ref);
    // The questions offer only the space's own targets; anything else means
    // they were not built from this space.
    if (!target) return std::unexpected(provider_error("Invalid Qeth question"));
    // A copy, because the key or text is filled in below and the space must stay as it was built.
    ObservationAction action = target->native_action;
    if (plan.operation == "press") {
      auto key = selected(reply, questions, "key", diagnostics);
      if (!key) return std::unexpected(std::move(key.error()));
      action.key = std::move(*key);
    } else if (plan.operation == "type") {
      auto value = selected(reply, questions, "value_for_" + *ref, diagnostics);
      if (!value) return std::unexpected(std::move(value.error()));
      // "missing" means that no supplied value fits the field. The plan then carries the operation
      // "missing_text" and no action, so nothing is typed.
      if (*value == "missing") return StepPlan{"missing_text", {}};
      const auto i = value_position(*value);
      // The position is checked against the list even though it was an offered option, since
      // questions and values reach this function separately. With two values, "value_2" is
      // refused.
      if (!i || *i >= text_values.size()) return std::unexpected(provider_error("Invalid Qeth question"));
      // The reply only picks a position; the typed text itself is always one the host supplied.
      action.text = text_values[*i].text;
    }
    plan.actions.push_back(std::move(action));
  } else if (plan.operation == "wait") {
    plan.actions.push_back(ObservationAction{.action = ObservationActionKind::wait, .seconds = 0.5});
  } else if (plan.operation == "scroll_down" || plan.operation == "scroll_up") {
    // About one viewport, never more than 1000 pixels, never nothing.
    const std::uint32_t height = observation.viewport.css_height;
    // A height of 720 gives 720, 1400 gives 1000 and 0 gives 1. Capping before the cast also keeps
    // a huge unsigned height from turning negative. scroll_down carries the minus sign, so 720
    // becomes a delta_y of -720.
    const auto distance = static_cast<std::int32_t>(height == 0 ? 1 : std::min<std::uint32_t>(height, 1000));
    plan.actions.push_back(ObservationAction{.action = ObservationActionKind::scroll,
                                             .delta_x = 0,
                                             .delta_y = plan.operation == "scroll_down" ? -distance : distance});
  }
  return plan;
}

ToolOperationResult<brask::harness::toolkit::ToolOutput> native_action(const BrowserContext& context,
                                                                       std::string observation_id,
                                                                       std::vector<client::ObservationAction> actions,
                                                                       std::stop_token stop) {
  if (auto ok = validate_tool_seconds(native_action_timeout_seconds, native_action_wait_seconds); !ok)
    return std::unexpected(std::move(ok.error()));
  // Checked before anything is packed, because the lambda below calls through this pointer without
  // a test of its own.
  if (!context.operations) return std::unexpected(no_operations());
  IlvoActionArgs args;
  args.observation_id = std::move(observation_id);
  args.actions = std::move(actions);
  args.mode = IlvoObservationMode::semantic;
  args.timeout = native_action_timeout_seconds;
  args.wait = native_action_wait_seconds;
  // The lambda owns its inputs and a copy of the operations pointer, so it does not refer to this
  // function's locals. It moves the inputs out when called and so can do its work only once.
  return run_tool_operation(
      [ops = context.operations,
       in = ActionInputs{std::move(args), {}, context.client, context.session, context.scope}]() mutable {
        return ops->action(std::move(in));
      },
      std::move(stop));
}

ToolOperationResult<brask::harness::toolkit::ToolOutput> observe_refresh(
    const BrowserContext& context, std::optional<double> wait, std::optional<double> timeout,
    std::optional<std::string> session, IlvoObservationMode mode, std::stop_token stop) {
  if (auto ok = validate_tool_seconds(timeout, wait); !ok) return std::unexpected(std::move(ok.error()));
  if (!context.operations) return std::unexpected(no_operations());
  IlvoObserveArgs args;
  // The context's session wins; the one passed in is used only when the context has none.
  args.session_id = context.session ? context.session : std::move(session);
  args.mode = mode;
  args.timeout = timeout;
  args.wait = wait;
  // Must come before the lambda is built, which moves `args` and the session ID away. The scope is
  // thus told which session will be read before the observation starts, and it has to be set in
  // the context.
  context.scope->prepare_reading_session(args.session_id);
  return run_tool_operation(
      [ops = context.operations,
       in = ObserveInputs{std::move(args), {}, context.client, context.session, context.scope}]() mutable {
        return ops->observe(std::move(in));
      },
      std::move(stop));
}

}  // namespace ilvo::host::delegate
