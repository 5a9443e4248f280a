/*
 * Carries out the browser tool calls against a client: observing, navigating, acting, searching,
 * reading, recalling, capturing and starting a task. The observing paths choose a mode, call the
 * client, finalize the reply, check it against the pinned session and then record the new
 * observation id in the scope before rendering. That scope is the state the calls share: later
 * calls name an observation id, and the scope decides whether it may still be used. begin_task
 * validates a request, declares the task there and dispatches to the other bodies on a worker.
 */
#include "ilvo/host/tool_bodies.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "ilvo/host/capture.h"
#include "ilvo/host/host_lines.h"
#include "ilvo/host/observation_modes.h"
#include "ilvo/host/observation_render.h"
#include "ilvo/host/reading_evidence.h"
#include "ilvo/host/recall.h"
#include "ilvo/host/scoped_output.h"
#include "ilvo/host/status_tools.h"
#include "ilvo/host/tool_error.h"
#include "kit/text/quoted.h"
#include "kit/text/unicode.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;
using Kind = IlvoToolError::Kind;
using Reply = client::RpcResponse<client::ObservationOperationData>;

// Limits a single wait as well as the whole batch. The error texts below spell out 60 seconds and
// 32 actions, so they must change together with these constants.
constexpr double max_batch_seconds = 60.0;
constexpr double batch_slack_seconds = 15.0;
constexpr std::size_t max_actions = 32;
constexpr double default_recall_padding = 24.0;

IlvoToolError action_error(std::string text) { return IlvoToolError::text(Kind::action_arguments, std::move(text)); }
IlvoToolError rpc_error(client::ClientError e) { return IlvoToolError::rpc(std::move(e)); }

// Clamps a negative duration to zero, so a deadline that has just passed does not become a
// negative timeout.
double seconds(std::chrono::duration<double> d) { return std::max(0.0, d.count()); }

std::string quoted_json(std::string_view text) { return kit::text::quoted(text); }

}  // namespace

// Validates the batch and returns its deadline in seconds. A batch wait of 2 and two wait actions
// of 5 sum to 12, so the default deadline is 12 + 15 = 27. With a sum of 50 the default is capped
// at 60. A sum of 60 is refused even by default, because the deadline must be greater than the
// waits.
ToolOperationResult<double> chat_action_timeout(const IlvoActionArgs& args) {
  if (args.actions.empty() || args.actions.size() > max_actions)
    return std::unexpected(action_error("Expected 1–32 actions."));
  std::vector<double> waits{args.wait.value_or(0.0)};
  // A wait action without seconds becomes NAN, which the finite check below turns into an error
  // instead of a silent zero wait.
  for (const auto& a : args.actions)
    if (a.action == client::ObservationActionKind::wait) waits.push_back(a.seconds.value_or(NAN));
  double sum = 0;
  for (const double w : waits) {
    if (!std::isfinite(w) || w < 0 || w > max_batch_seconds)
      return std::unexpected(action_error("Waits must be finite and between 0 and 60 seconds."));
    sum += w;
  }
  const double t = args.timeout.value_or(std::min(sum + batch_slack_seconds, max_batch_seconds));
  // Tests the caller's timeout and the computed default alike. A timeout equal to the sum of waits
  // fails too, since it would leave no time for the actions themselves.
  if (!std::isfinite(t) || !(t > sum) || t > max_batch_seconds)
    return std::unexpected(
        action_error("The batch deadline must be greater than its total waits and at most 60 seconds. Split longer "
                     "work into separate observations."));
  return t;
}

// Succeeds when no session is pinned or when the reply came from the pinned one, ignoring ASCII
// case. Callers run it before they record a new observation, so a reply from another session does
// not become a usable handle.
ToolOperationResult<void> ensure_pinned_observation_session(const Reply& reply,
                                                            const std::optional<std::string>& pinned) {
  if (!pinned || kit::text::ascii_iequal(reply.data.page.session_id, *pinned)) return {};
  return std::unexpected(IlvoToolError::text(Kind::pinned_session_mismatch, *pinned));
}

// Joins the words with single spaces and lowercases the result, so "  Sign\n In " becomes "sign
// in". Both sides of a comparison must pass through here, otherwise case or spacing alone would
// make them differ.
std::string normalize_match_text(std::string_view text) {
  std::string joined;
  for (const auto piece : kit::text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return kit::text::to_lower(joined);
}

namespace {

// Missing parts leave no gap, because normalizing collapses the extra spaces: role "button" and
// name "Save" with nothing else give "button save".
std::string element_description(const client::ObservationElement& e) {
  return normalize_match_text(e.role + " " + e.name + " " + e.value.value_or("") + " " + e.destination.value_or(""));
}

// Observe and navigate: an observation that becomes a new handle.
template <class Inputs>
ToolOperationResult<tk::ToolOutput> new_observation_output(Inputs& in, client::Result<Reply> reply, TaskMode intent,
                                                           std::string reason, const Environment& environment) {
  if (!reply) return std::unexpected(rpc_error(std::move(reply.error())));
  // Finalizing may fail or hand back a different reply, so the session check and the recorded id
  // below use its result and not the first reply.
  auto final = finalize_auto_observation(in.client, std::move(*reply), in.args.mode, in.profile, intent,
                                         std::move(reason), in.args.timeout, in.args.wait, environment);
  if (!final) return std::unexpected(std::move(final.error()));
  if (auto ok = ensure_pinned_observation_session(final->reply, in.pinned_session); !ok)
    return std::unexpected(std::move(ok.error()));
  // Passes no earlier id, unlike action(), which names the observation it acted on.
  in.scope->replace(std::nullopt, final->reply.data.observation.id);
  return scoped_observation_tool_output(*in.scope, std::move(final->reply.data), in.profile, final->reason);
}

}  // namespace

// Looks for the query as a substring after normalizing both sides. With a role, just the elements
// count: the role must be equal and the description must contain the query. Without one, page
// content is searched first and then the elements, so a query can be met by plain text. A query
// that normalizes to nothing is contained in whatever it is compared with.
bool observation_satisfies_wait_condition(const client::PageObservation& observation,
                                          const IlvoWaitAndActCondition& condition) {
  const std::string q = normalize_match_text(condition.query);
  const auto described = [&](const client::ObservationElement& e) {
    return element_description(e).find(q) != std::string::npos;
  };
  if (condition.role) {
    const std::string role = normalize_match_text(*condition.role);
    return std::ranges::any_of(observation.elements,
                               [&](const auto& e) { return normalize_match_text(e.role) == role && described(e); });
  }
  for (const auto& c : observation.content)
    if (normalize_match_text(c.kind + " " + c.text).find(q) != std::string::npos) return true;
  return std::ranges::any_of(observation.elements, described);
}

// The name must be equal after normalizing, not merely contained: "Save" finds "SAVE" but not
// "Save as". The returned pointers refer into the observation, which must outlive them.
std::vector<const client::ObservationElement*> wait_and_act_targets(const client::PageObservation& observation,
                                                                    const IlvoWaitAndActAction& action) {
  const std::string name = normalize_match_text(action.name);
  const std::optional<std::string> role =
      action.role ? std::optional(normalize_match_text(*action.role)) : std::nullopt;
  std::vector<const client::ObservationElement*> targets;
  for (const auto& e : observation.elements)
    if (normalize_match_text(e.name) == name && (!role || normalize_match_text(e.role) == *role)) targets.push_back(&e);
  return targets;
}

IlvoToolError wait_and_act_timeout_error(const IlvoWaitAndActArgs& args, double timeout_seconds) {
  std::string text =
      fmt::format("Timed out after {:.1f} seconds waiting for {}", timeout_seconds, quoted_json(args.wait_for.query));
  if (args.wait_for.role) text += " with role " + quoted_json(*args.wait_for.role);
  text += " and one actionable target " + quoted_json(args.action.name);
  if (args.action.role) text += " with role " + quoted_json(*args.action.role);
  text += ".";
  return IlvoToolError::text(Kind::wait_timeout, std::move(text));
}

// A replacement sleep has to let settings_.now() move forward, because wait_and_act() measures its
// deadline with that clock and loops until it is reached.
void BrowserToolBodies::sleep_for(std::chrono::duration<double> d) const {
  if (settings_.sleep)
    settings_.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

ToolOperationResult<tk::ToolOutput> BrowserToolBodies::observe(ObserveInputs in) const {
  const auto intent = in.scope->task_intent();
  // Yields the mode to request and the reason for choosing it. The reason travels on to
  // finalizing, which also gets the caller's original mode.
  auto mode = resolve_observation_mode(in.args.mode, in.profile, intent);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto reply = in.client.observe_current_page({.session_id = in.args.session_id,
                                               .project_id = project_id(),
                                               .mode = mode->first,
                                               .timeout = in.args.timeout,
                                               .wait = in.args.wait});
  return new_observation_output(in, std::move(reply), intent, std::move(mode->second), environment_);
}

ToolOperationResult<tk::ToolOutput> BrowserToolBodies::navigate(NavigateInputs in) const {
  const auto intent = in.scope->task_intent();
  auto mode = resolve_observation_mode(in.args.mode, in.profile, intent);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto reply = in.client.navigate_and_observe({.url = in.args.url,
                                               .navigation = in.args.navigation,
                                               .session_id = in.args.session_id,
                                               .project_id = project_id(),
                                               .profile = in.args.profile,
                                               .proxy = in.args.proxy,
                                               .mode = mode->first,
                                               .timeout = in.args.timeout,
                                               .wait = in.args.wait});
  return new_observation_output(in, std::move(reply), intent, std::move(mode->second), environment_);
}

// Sends a batch of inputs based on a known observation and, if asked, polls until the final
// conditions hold. The checks up to the mode come before the client is called, so a refused
// request leaves the page untouched. Once the batch has run, an unmet condition is reported in the
// output and not as an error.
ToolOperationResult<tk::ToolOutput> BrowserToolBodies::action(ActionInputs in) const {
  auto& scope = *in.scope;
  const auto& args = in.args;
  // Taken before the validation, so the time that takes counts against the batch deadline.
  const auto start = settings_.now();
  if (!scope.contains(args.observation_id))
    return std::unexpected(IlvoToolError::text(Kind::observation_scope, args.observation_id));
  if (auto ok = scope.validate_action_refs(args.observation_id, args.actions); !ok)
    return std::unexpected(std::move(ok.error()));
  auto batch = chat_action_timeout(args);
  if (!batch) return std::unexpected(std::move(batch.error()));
  const auto batch_end =
      start + std::chrono::duration_cast<BodySettings::Clock::duration>(std::chrono::duration<double>(*batch));

  std::shared_ptr<const client::ObservationOperationData> baseline;
  if (args.finish_when) {
    // Completion compares the page before and after the input, so the earlier observation is
    // fetched before acting. It must be the very one the caller acts on. The shared pointer keeps
    // it alive while the scope moves on to newer observations.
    baseline = scope.previous_observation.get();
    if (!baseline || baseline->observation.id != args.observation_id)
      return std::unexpected(
          action_error("Completion conditions require the latest full observation; observe before acting."));
    // Checked before the input is sent, since a condition that cannot be evaluated would otherwise
    // come to light after the page had changed.
    if (auto ok = completion::validate(*args.finish_when, baseline->observation); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  const auto intent = scope.task_intent();
  auto mode = resolve_observation_mode(args.mode, in.profile, intent);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto reply = in.client.perform_observation_action(
      args.observation_id, {.actions = args.actions, .mode = mode->first, .timeout = *batch, .wait = args.wait});
  if (!reply) return std::unexpected(rpc_error(std::move(reply.error())));
  auto final = finalize_auto_observation(in.client, std::move(*reply), args.mode, in.profile, intent,
                                         std::move(mode->second), *batch, args.wait, environment_);
  if (!final) return std::unexpected(std::move(final.error()));
  if (auto ok = ensure_pinned_observation_session(final->reply, in.pinned_session); !ok)
    return std::unexpected(std::move(ok.error()));
  // Names the observation the batch was based on along with its successor; the polling loop below
  // continues this chain from one id to the next.
  scope.replace(args.observation_id, final->reply.data.observation.id);

  Reply current = std::move(final->reply);
  std::optional<std::string> poll_failure;
  if (args.finish_when) {
    const auto window_end =
        settings_.now() + std::chrono::duration_cast<BodySettings::Clock::duration>(settings_.verification_window);
    // Polling ends at whichever limit comes first. With 3 seconds left in the batch and a window
    // of 5, it stops after 3.
    const auto verify_end = std::min(batch_end, window_end);
    while (true) {
      // Verifies the batch's own result before polling, so a condition that is already met costs
      // no further request.
      if (auto text = completion::verify(*args.finish_when, baseline->observation, current.data.observation,
                                         current.data.page.url)) {
        scope.verified_completion.set(std::move(*text));
        break;
      }
      const auto remaining = std::chrono::duration<double>(verify_end - settings_.now());
      // Stops when too little time is left for a useful poll; the conditions then count as
      // unverified.
      if (remaining < settings_.verification_min_remaining) break;
      // Asks for the session of the current reply, so polling follows the page that was acted on
      // and not whichever session would be chosen by default.
      auto polled = in.client.observe_current_page({.session_id = current.data.page.session_id,
                                                    .project_id = project_id(),
                                                    .mode = mode->first,
                                                    .timeout = seconds(remaining),
                                                    .wait = settings_.verification_poll_wait});
      // The input has already been carried out, so a failed poll ends the checking without failing
      // the call. The last good observation stays in current, and the message is kept for the
      // notice.
      if (!polled) {
        // The browser's error id and message: one line within the notice's.
        poll_failure = bound_text_chars(collapse_whitespace(polled.error().to_string()), 320).first;
        break;
      }
      // A change of session is treated more strictly than a failed poll: it fails the call,
      // because the observation belongs to another page session.
      if (auto ok = ensure_pinned_observation_session(*polled, in.pinned_session); !ok)
        return std::unexpected(std::move(ok.error()));
      scope.replace(current.data.observation.id, polled->data.observation.id);
      current = std::move(*polled);
    }
  }

  // Renders the newest observation, which may come from a poll, while the reason still dates from
  // finalizing the batch.
  auto output = scoped_observation_tool_output(scope, std::move(current.data), in.profile, final->reason);
  if (!output) return output;
  if (auto stored = scope.verified_completion.get()) {
    output->blocks.push_back(tk::TextBlock{std::move(*stored)});
  } else if (args.finish_when) {
    // Says that the input did complete, since a model that saw just a failed check might send the
    // same clicks or text again.
    std::string notice = host_line::line(
        host_line::completion_pending,
        " final conditions were not verified. The input batch completed; do not repeat it merely to verify. Last "
        "successful observation is retained.");
    if (poll_failure) notice += " Verification observation failed: " + *poll_failure;
    output->blocks.push_back(tk::TextBlock{std::move(notice)});
  }
  return output;
}

ToolOperationResult<tk::ToolOutput> BrowserToolBodies::find(FindInputs in) const {
  if (!in.scope->contains(in.args.observation_id))
    return std::unexpected(IlvoToolError::text(Kind::observation_scope, in.args.observation_id));
  // A missing limit becomes 10 and larger ones are cut to 20: a request for 50 asks for 20.
  const std::uint64_t limit = std::min<std::uint64_t>(in.args.limit.value_or(10), 20);
  auto reply = in.client.find_in_observation(in.args.observation_id,
                                             {.query = in.args.query, .role = in.args.role, .limit = limit});
  if (!reply) return std::unexpected(rpc_error(std::move(reply.error())));
  return find_tool_output(*in.scope, reply->data);
}

ToolOperationResult<tk::ToolOutput> BrowserToolBodies::read(ReadInputs in) const {
  auto& scope = *in.scope;
  // Evidence from this URL is dropped before the page is fetched, so a failed read leaves no older
  // records for it behind. A read without a URL removes nothing here.
  if (in.args.url) {
    scope.evidence().with([&](std::deque<EvidenceRecord>& records) {
      std::erase_if(records, [&](const EvidenceRecord& r) { return r.source == *in.args.url; });
    });
  }
  auto reply = in.client.read_page({.url = in.args.url,
                                    .query = in.args.query,
                                    .max_chars = 8000,
                                    .max_sections = 100,
                                    .session_id = in.args.session_id,
                                    .project_id = project_id(),
                                    .profile = in.args.profile,
                                    .timeout = in.args.timeout,
                                    .wait = in.args.wait});
  if (!reply) return std::unexpected(rpc_error(std::move(reply.error())));
  const auto& reading = reply->data;
  // Checked before the reading is registered, so a page from another session enters neither the
  // observations nor the evidence.
  if (in.pinned_session && !kit::text::ascii_iequal(reading.page.session_id, *in.pinned_session))
    return std::unexpected(IlvoToolError::text(Kind::pinned_session_mismatch, *in.pinned_session));
  register_read_observation(scope, reading);
  auto output = page_read_tool_output(reading);
  // The retained text is rendered from the same output that is returned, which keeps the evidence
  // in step with the answer.
  const std::string text = output.render();
  retain_reading_selection(scope, reading, text, text, false, false);
  return output;
}

ToolOperationResult<tk::ToolOutput> BrowserToolBodies::recall(RecallInputs in) const {
  return recall_evidence(*in.scope, in.client, in.pinned_session, in.args);
}

// Shows a retained screenshot again, whole or cropped around one element. The arguments, the
// model's image support and the scope are checked before the client is asked, and the scope is not
// changed.
ToolOperationResult<tk::ToolOutput> BrowserToolBodies::recall_visual(RecallVisualInputs in) const {
  const auto& args = in.args;
  if (args.padding_css && !args.element_ref)
    return std::unexpected(IlvoToolError::text(Kind::visual_recall, "Visual recall padding_css requires element_ref."));
  if (in.profile.image_tool_results != CapabilitySupport::supported)
    return std::unexpected(
        IlvoToolError::text(Kind::unsupported_modality, "visual recall requires supported image tool results"));
  if (!in.scope->contains_visual(args.observation_id))
    return std::unexpected(IlvoToolError::text(Kind::observation_scope, args.observation_id));
  auto reply = in.client.get_observation(args.observation_id);
  if (!reply) return std::unexpected(rpc_error(std::move(reply.error())));
  if (auto ok = ensure_pinned_observation_session(*reply, in.pinned_session); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!reply->data.observation.screenshot)
    return std::unexpected(
        IlvoToolError::text(Kind::observation_image, "The retained observation has no screenshot to recall."));
  std::optional<CropRequest> crop;
  // Without a given padding the crop uses 24; an explicit 0 is kept, because value_or replaces
  // just a missing value. Without an element there is no crop.
  if (args.element_ref) crop = CropRequest{*args.element_ref, args.padding_css.value_or(default_recall_padding)};
  return observation_tool_output(
      reply->data, in.profile, "recalled one retained visual observation for explicit comparison", std::nullopt, crop);
}

// Polls until the condition holds and exactly one element matches the action, then performs it. No
// match yet means waiting on, while several matches end the call, since the request itself has to
// be made more exact.
ToolOperationResult<tk::ToolOutput> BrowserToolBodies::wait_and_act(WaitAndActInputs in) const {
  const auto& args = in.args;
  const double timeout = args.timeout.value_or(settings_.wait_and_act_default_timeout);
  const double poll = args.poll_interval.value_or(settings_.wait_and_act_default_poll);
  // Fixed once, so repeated polls and retries share one time budget instead of starting a new one.
  const auto end = settings_.now() +
                   std::chrono::duration_cast<BodySettings::Clock::duration>(std::chrono::duration<double>(timeout));
  // Resolved before the first poll, so a mode that cannot be used fails at once. It applies to the
  // action; the polls themselves use the semantic mode.
  auto mode = resolve_observation_mode(args.mode, in.profile, in.scope->task_intent());
  if (!mode) return std::unexpected(std::move(mode.error()));
  const auto remaining = [&] { return std::chrono::duration<double>(end - settings_.now()); };

  while (true) {
    const auto r = remaining();
    if (r.count() <= 0) return std::unexpected(wait_and_act_timeout_error(args, timeout));
    auto polled = in.client.observe_current_page({.session_id = args.session_id,
                                                  .project_id = project_id(),
                                                  .mode = client::ObservationMode::semantic,
                                                  .timeout = r.count(),
                                                  .wait = 0.0});
    if (!polled) return std::unexpected(rpc_error(std::move(polled.error())));
    if (auto ok = ensure_pinned_observation_session(*polled, in.pinned_session); !ok)
      return std::unexpected(std::move(ok.error()));
    // A reference into polled, as are the target pointers taken from it. They are valid for this
    // round of the loop and must not be kept for the next.
    const auto& observation = polled->data.observation;
    if (observation_satisfies_wait_condition(observation, args.wait_for)) {
      const auto targets = wait_and_act_targets(observation, args.action);
      if (targets.size() > 1)
        return std::unexpected(IlvoToolError::text(
            Kind::wait_target, fmt::format("The delayed action target {} matched {} rendered elements; provide an "
                                           "exact role to disambiguate it.",
                                           quoted_json(args.action.name), targets.size())));
      if (targets.size() == 1) {
        auto action = wait_and_act_observation_action(args.action, targets.front()->ref);
        if (!action) return std::unexpected(std::move(action.error()));
        auto acted = in.client.perform_observation_action(
            observation.id,
            {.actions = {std::move(*action)}, .mode = mode->first, .timeout = r.count(), .wait = args.wait});
        if (acted) {
          auto final =
              finalize_auto_observation(in.client, std::move(*acted), args.mode, in.profile, in.scope->task_intent(),
                                        mode->second, r.count(), args.wait, environment_);
          if (!final) return std::unexpected(std::move(final.error()));
          if (auto ok = ensure_pinned_observation_session(final->reply, in.pinned_session); !ok)
            return std::unexpected(std::move(ok.error()));
          // The polled observations were not recorded in the scope, so there is no earlier id to
          // name here.
          in.scope->replace(std::nullopt, final->reply.data.observation.id);
          return scoped_observation_tool_output(*in.scope, std::move(final->reply.data), in.profile, final->reason);
        }
        const auto* failure = acted.error().get_if<client::ClientError::Rpc>();
        // These two errors mean the page moved on between the poll and the action, so the loop
        // observes again and looks for the target afresh. Other failures are returned at once.
        const bool retry =
            failure && (failure->error().id == "OBSERVATION_STALE" || failure->error().id == "ACTION_TARGET_NOT_FOUND");
        if (!retry) return std::unexpected(rpc_error(std::move(acted.error())));
      }
    }
    const auto r2 = remaining();
    if (r2.count() <= 0) return std::unexpected(wait_and_act_timeout_error(args, timeout));
    // Sleeps no longer than the time left: with an interval of 0.5 and 0.2 seconds remaining it
    // sleeps 0.2, and the next round reports the timeout.
    sleep_for(std::min(std::chrono::duration<double>(poll), r2));
  }
}

ToolOperationResult<IlvoCurrentPageOutput> BrowserToolBodies::current_page(CurrentPageInputs in) const {
  return capture_current_page(in.client, in.args, project_id());
}

ToolOperationResult<IlvoCaptureOutput> BrowserToolBodies::capture(CaptureInputs in) const {
  return capture_page(in.client, in.args, project_id());
}

namespace {

// Turns a record into the text output the other tasks return, so begin_task() has one result type
// for its branches. Errors pass through unchanged.
template <class Record>
ToolOperationResult<tk::ToolOutput> as_json_text(ToolOperationResult<Record> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return tk::ToolOutput::text(kit::json::to_text(*record));
}

}  // namespace

// Checks the request in full, declares the task in the scope and then runs the matching body
// through run_tool_operation(). Because the checks come first, a refused request leaves the
// previously declared task in place.
ToolOperationResult<tk::ToolOutput> BrowserToolBodies::begin_task(BeginTaskInputs in, std::stop_token stop) const {
  auto& a = in.args;
  const TaskMode task = a.task;
  const bool inspects_ilvo = task == TaskMode::diagnostics || task == TaskMode::notifications;
  // A pinned session takes precedence over the one in the arguments, which is then ignored without
  // an error.
  const std::optional<std::string> session = in.pinned_session ? in.pinned_session : a.session_id;
  if (auto ok = task::validate_profile_selection(a.profile, a.url.has_value(), session); !ok)
    return std::unexpected(std::move(ok.error()));
  if (a.profile && inspects_ilvo) return std::unexpected(action_error("This task does not accept a Profile."));
  if (task == TaskMode::auto_) return std::unexpected(action_error("Choose a concrete task."));
  // Blankness is judged on the trimmed query but the length on the full one: 1020 letters followed
  // by 10 spaces count as 1030 characters and are refused.
  if (a.query && (kit::text::trim(*a.query).empty() || kit::text::char_count(*a.query) > 1024))
    return std::unexpected(action_error("query must contain 1–1024 characters."));
  if (a.url && inspects_ilvo) return std::unexpected(action_error("This task does not accept a URL."));
  // The resolved mode is discarded; this just finds out early whether the model can take the
  // hybrid mode. observe() or navigate() resolves it again later.
  if (task == TaskMode::visual)
    if (auto mode = resolve_observation_mode(IlvoObservationMode::hybrid, in.profile, TaskMode::visual); !mode)
      return std::unexpected(std::move(mode.error()));
  if (task == TaskMode::source && !a.url) return std::unexpected(action_error("Source inspection requires a URL."));

  auto& scope = *in.scope;
  const bool observes = task == TaskMode::interact || task == TaskMode::visual;
  // Interact and visual tasks set the query from the arguments, even to none. Other tasks hand
  // back the stored query, so declaring them does not change it.
  scope.declare_task(task, observes ? a.query : scope.task_query.get());

  // An abandoned call leaves the operation running: it owns copies of all
  // it uses, the bodies included.
  auto operation = [self = std::make_shared<const BrowserToolBodies>(*this), in = std::move(in), session,
                    task]() -> ToolOperationResult<tk::ToolOutput> {
    // Bound anew to the captured inputs. The outer a refers to the parameter, which has been moved
    // from and may be gone by the time the worker runs this.
    const auto& a = in.args;
    auto& scope = *in.scope;
    // Named records, not designated temporaries: GCC 12 at -O3 misreads
    // the optional members of those as uninitialized.
    switch (task) {
      case TaskMode::read: {
        // Runs before the page is fetched, so the scope is set up for this session when read()
        // starts adding evidence. The interact and visual tasks keep the same order.
        scope.prepare_reading_session(session);
        IlvoReadArgs read{};
        read.url = a.url;
        read.session_id = session;
        read.profile = a.profile;
        read.query = a.query;
        return self->read({std::move(read), in.client, in.pinned_session, in.scope});
      }
      case TaskMode::interact:
      case TaskMode::visual: {
        const auto mode = task == TaskMode::visual ? IlvoObservationMode::hybrid : IlvoObservationMode::semantic;
        scope.prepare_reading_session(session);
        // Without a URL the current page is observed; with one the browser navigates first. Both
        // use the same mode and session.
        if (!a.url) {
          IlvoObserveArgs observe{};
          observe.session_id = session;
          observe.mode = mode;
          return self->observe({std::move(observe), in.profile, in.client, in.pinned_session, in.scope});
        }
        IlvoNavigateArgs navigate{};
        navigate.url = a.url;
        navigate.session_id = session;
        navigate.profile = a.profile;
        navigate.mode = mode;
        return self->navigate({std::move(navigate), in.profile, in.client, in.pinned_session, in.scope});
      }
      case TaskMode::source: {
        IlvoCaptureArgs capture{};
        // The dereference relies on the earlier check that refuses a source task without a URL.
        capture.url = *a.url;
        capture.session_id = session;
        capture.profile = a.profile;
        capture.max_chars = 4000;
        capture.html_mode = IlvoHTMLMode::compact;
        capture.query = a.query;
        return as_json_text(self->capture({std::move(capture), in.client}));
      }
      case TaskMode::diagnostics:
        return as_json_text(status_operation(in.client));
      case TaskMode::notifications:
        return as_json_text(notifications_operation(in.client));
      // Refused before the operation was built; the case keeps the switch complete, and the return
      // below covers it.
      case TaskMode::auto_:
        break;
    }
    return std::unexpected(action_error("Choose a concrete task."));
  };
  return run_tool_operation(std::move(operation), std::move(stop));
}

tk::ToolResult BrowserToolBodies::delegate_browser(DelegateInputs in, std::stop_token stop) const {
  // The delegate also receives this object, so its run can use the same bodies and settings.
  if (settings_.delegate) return settings_.delegate(std::move(in), *this, std::move(stop));
  return std::unexpected(tool_error_json(IlvoToolError::text(Kind::join, "the delegate run is not built yet")));
}

}  // namespace ilvo::host
