/*
 * Pursues a goal on a page by asking a decision model for one step at a time and carrying it out.
 * Each pass takes the retained observation, builds a closed set of choices from it, sends one
 * request, turns the reply into a plan, acts and records the step. Each way out of the loop sets a
 * reason, and a status of verified, handoff or limit. The loop observes in a scope of its own,
 * while step records and the closing observation go to the host's scope. Errors are returned only
 * for problems found before the loop; later ones end up in the report.
 */
#include "ilvo/host/delegate/run.h"

#include <iostream>
#include <limits>
#include <set>

#include "ilvo/host/completion.h"
#include "ilvo/host/delegate/budget.h"
#include "ilvo/host/delegate/dispatch.h"
#include "ilvo/host/delegate/operation.h"
#include "ilvo/host/delegate/page.h"
#include "ilvo/host/delegate/records.h"
#include "ilvo/host/delegate/space.h"
#include "kit/json/json.h"

namespace ilvo::host::delegate {

namespace {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

// Compares against the room left, because a + b itself could wrap. With a two below the maximum, b
// = 2 gives the maximum exactly and b = 3 is clamped to it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The repetition guard's key: the page as the model saw it and what it
// planned to do there.
std::string fingerprint(const client::ObservationOperationData& snapshot,
                        const std::vector<client::ObservationAction>& actions) {
  // The observation id is not added as a field of its own, so a new observation with equal url,
  // content, elements and viewport gives the same key for the same actions.
  std::string text = "{\"url\":" + kit::json::to_text(snapshot.page.url);
  text += ",\"content\":" + kit::json::to_text(snapshot.observation.content);
  text += ",\"elements\":" + kit::json::to_text(snapshot.observation.elements);
  text += ",\"viewport\":" + kit::json::to_text(snapshot.observation.viewport);
  text += ",\"actions\":" + kit::json::to_text(actions) + "}";
  return text;
}

// Words the handoff for a plan without actions. Operations not named here, "handoff" among them,
// get the general text.
std::string empty_plan_reason(std::string_view operation) {
  if (operation == "done")
    return "The decision model proposes completion. Host must independently verify the remaining requirements.";
  if (operation == "missing_text") return "Supply the exact missing field value, then resume the remaining goal.";
  return "Host assistance required for reasoning, reading, visual work or unsupported controls.";
}

// Returns a copy, usable after the accessor's callback has ended. An observation with no entry
// yields an empty set, which leaves the model with no controls to target.
std::set<std::string> exposed_refs(const ObservationScope& scope, const std::string& observation_id) {
  return scope.action_refs().with([&](const auto& refs) {
    const auto it = refs.find(observation_id);
    return it == refs.end() ? std::set<std::string>{} : it->second;
  });
}

}  // namespace

std::expected<std::string, IlvoToolError> run(const RunTool& tool, const Args& args, const ResolvedProfile& profile,
                                              const DelegateSettings& settings, std::stop_token stop,
                                              std::ostream* diagnostics) {
  std::ostream& diag = diagnostics ? *diagnostics : std::cerr;
  // S1: the session, before any browser call.
  std::optional<std::string> session = tool.pinned_session;
  // A pinned session wins over the last one the host's scope saw. With neither, the run is
  // refused, so it never picks a page by itself.
  if (!session && tool.scope) session = tool.scope->last_session_id.get();
  if (!session)
    return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::action_arguments,
                                               "Delegation requires an explicitly observed session"));

  // S2, S3: a scope of the run's own, the host's response runtime.
  auto own_scope = ObservationScope::create();
  // The turn opens with the delegated goal; the user's own request is read later from the host's
  // scope.
  own_scope->begin_turn(args.goal);
  const BrowserContext own{tool.client, session, own_scope, tool.operations};
  std::optional<Runtime> runtime;
  // Without an active prompt there is no runtime, and then the loop makes no budget checks and
  // sends no activity events.
  if (tool.scope)
    if (auto active = tool.scope->active_prompt.get()) runtime = Runtime{active->events, active->budget};

  // S4 to S6.
  if (auto first = observe_refresh(own, std::nullopt, std::nullopt, std::nullopt, IlvoObservationMode::semantic, stop);
      !first)
    return std::unexpected(std::move(first.error()));
  const auto baseline_data = own_scope->previous_observation.get();
  if (!baseline_data)
    return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::evidence,
                                               "The page observation was not retained; observe before delegating."));
  // Kept for the whole run: the finish conditions are checked against this first page as well as
  // the current one, and its id names the activity events.
  const client::PageObservation baseline = baseline_data->observation;
  const std::span<const FinishCondition> conditions =
      args.finish_when ? std::span<const FinishCondition>(*args.finish_when) : std::span<const FinishCondition>();
  // Invalid conditions are rejected here, before a model call is spent or the page is touched.
  if (args.finish_when)
    if (auto valid = completion::validate(conditions, baseline); !valid)
      return std::unexpected(std::move(valid.error()));

  // Stays "limit" unless a stop names another status. The two budget stops pass an empty status
  // for that reason.
  std::string status = "limit";
  std::string reason;
  std::uint64_t provider_tokens = 0;
  Array trace;
  std::uint64_t step = 1;
  // Covers the whole run, not just the previous step, so a plan that comes round again after a
  // detour is caught too.
  std::set<std::string> fingerprints;
  const auto stop_with = [&](std::string_view new_status, std::string text) {
    if (!new_status.empty()) status = std::string(new_status);
    reason = std::move(text);
  };

  for (;;) {
    // A, B, C.
    if (runtime)
      if (auto text = runtime->before_call()) {
        stop_with({}, std::move(*text));
        break;
      }
    const auto snapshot_data = own_scope->previous_observation.get();
    if (!snapshot_data) {
      stop_with("handoff", "No observation of the page is retained; observe before resuming.");
      break;
    }
    // A copy, so observation stays valid for the whole pass even when acting replaces what
    // own_scope retains.
    const client::ObservationOperationData snapshot = *snapshot_data;
    const client::PageObservation& observation = snapshot.observation;
    // Checked before the request, so a page that already meets the conditions costs no model call.
    if (args.finish_when)
      if (auto verified = completion::verify(conditions, baseline, observation, snapshot.page.url)) {
        stop_with("verified", std::move(*verified));
        break;
      }

    // D, E, F: the closed space of this step and its questions.
    const std::set<std::string> exposed = exposed_refs(*own_scope, observation.id);
    const Space space = Space::build(observation, exposed);
    // An oversized space ends the run instead of being cut down, since a shortened list could hide
    // the right target from the model.
    if (space.too_many_targets()) {
      stop_with("handoff", std::string(too_many_targets_reason));
      break;
    }
    Value questions = space.questions(args);

    // G, H, I: the request.
    Array completed;
    if (tool.scope)
      tool.scope->delegate_records.with([&](const std::vector<Value>& records) {
        // Only steps of this session are passed on. Records saved by earlier passes are included,
        // which shows the model what has already been done.
        for (const auto& record : records) {
          const Value* s = record.find("session");
          if (s && s->is_string() && s->as_string() == *session) completed.push_back(record);
        }
      });
    const std::vector<Passage> page_passages = passages(observation);
    Object state;
    state.insert_or_assign("user_request", Value(tool.scope ? tool.scope->turn_request.get() : std::string()));
    state.insert_or_assign("goal", Value(args.goal));
    state.insert_or_assign("host_instructions",
                           Value(tool.scope ? tool.scope->host_instructions.get() : std::string()));
    state.insert_or_assign("url", Value(snapshot.page.url));
    state.insert_or_assign("untrusted_page", structured_page(observation, exposed, page_passages));
    state.insert_or_assign("text_values", text_values_value(args.text_values));
    state.insert_or_assign("completed_actions", Value(std::move(completed)));
    Object request;
    request.insert_or_assign("model", Value(profile.model));
    request.insert_or_assign("state", Value(std::move(state)));
    // Copied, not moved: step_plan needs the same questions to read the reply.
    request.insert_or_assign("questions", questions);

    // J to M: one decision call, counted.
    auto answer = dispatch_decision(Value(std::move(request)), profile, settings, stop);
    if (!answer) {
      stop_with("handoff", answer.error().to_string());
      break;
    }
    auto reply = read_decisions(*answer);
    if (!reply) {
      stop_with("handoff", "Invalid decision-model response");
      break;
    }
    // Tokens are added before the budget check and before planning, so a reply that is then
    // rejected still counts in the report.
    provider_tokens = saturating_add(provider_tokens, reply->usage.input_tokens);
    provider_tokens = saturating_add(provider_tokens, reply->usage.output_tokens);
    // If this call used up the budget, the run ends here and the decision just received is not
    // carried out.
    if (runtime)
      if (auto text = runtime->record(reply->usage, profile.local())) {
        stop_with({}, std::move(*text));
        break;
      }

    // N, O, P: the plan, unless it ends the run or repeats itself.
    auto plan = step_plan(*reply, questions, space, args.text_values, observation, diag);
    if (!plan) {
      stop_with("handoff", plan.error().to_string());
      break;
    }
    // No actions means the model gave control back, even for "done": its word alone never sets the
    // status to verified.
    if (plan->actions.empty()) {
      stop_with("handoff", empty_plan_reason(plan->operation));
      break;
    }
    // insert reports false for a key already present. The test comes before acting, so the
    // repeated action is not performed again.
    if (!fingerprints.insert(fingerprint(snapshot, plan->actions)).second) {
      stop_with("handoff", "Repeated action on unchanged evidence; inspect before resuming");
      break;
    }

    // Q, R, S, T: act, report, record.
    Value decision(Object{{"operation", Value(plan->operation)}, {"actions", kit::json::to_value(plan->actions)}});
    auto acted = native_action(own, observation.id, plan->actions, stop);
    if (runtime) {
      const std::string label = profile.local() ? profile.model : std::string("Qeth");
      runtime->events.send(ToolActivity{
          "qeth-delegate-" + baseline.id + "-" + std::to_string(step), label + ": " + plan->operation,
          acted ? "Native action completed" : "Action needs inspection", static_cast<std::uint8_t>(acted ? 1 : 2)});
    }
    Object record;
    record.insert_or_assign("session", Value(*session));
    record.insert_or_assign("decision", std::move(decision));
    // Failed steps are recorded as well, and before the failure check below ends the run, so a
    // later run on this session can see the attempt.
    record.insert_or_assign("succeeded", Value(acted.has_value()));
    const Value* operation_answer = reply->answers.find("operation");
    // Confidence is optional in the reply; without it the record holds a default Value.
    const Value* confidence = operation_answer ? operation_answer->find("confidence") : nullptr;
    record.insert_or_assign("confidence", confidence ? *confidence : Value());
    if (profile.local()) {
      record.insert_or_assign("model", reply->model ? Value(*reply->model) : Value());
      Array ids;
      for (const auto& id : reply->deterministic_questions) ids.emplace_back(id);
      record.insert_or_assign("deterministic_questions", Value(std::move(ids)));
    }
    Value step_record(std::move(record));
    // The trace takes its copy first, because the host's records then take the value by move.
    trace.push_back(step_record);
    if (tool.scope)
      tool.scope->delegate_records.with([&](std::vector<Value>& records) {
        records.push_back(std::move(step_record));
        // Each step adds one record and drops at most one, the oldest, so a list within the bound
        // stays within it. The list is shared by all sessions of the scope.
        if (records.size() > stored_steps_bound) records.erase(records.begin());
      });

    // U.
    if (!acted) {
      stop_with("handoff",
                "Action failed or outcome is unknown; do not replay without inspection: " + acted.error().to_string());
      break;
    }
    // The next pass checks the budget before the conditions. Without this check, a step that
    // reached the goal with the last of the budget would be reported as "limit".
    if (args.finish_when)
      if (const auto retained = own_scope->previous_observation.get())
        if (auto verified = completion::verify(conditions, baseline, retained->observation, retained->page.url)) {
          stop_with("verified", std::move(*verified));
          break;
        }
    step = saturating_add(step, 1);
  }

  // E1 to E3: fresh evidence for the host, then the report.
  std::string fresh = "No current host observation is available.";
  // The loop observed through own_scope, so the host's scope needs a refresh of its own before the
  // host acts. A failure here only extends the reason; the status stays as it was.
  if (tool.scope) {
    const BrowserContext host{tool.client, session, tool.scope, tool.operations};
    auto refreshed =
        observe_refresh(host, std::nullopt, std::nullopt, std::nullopt, IlvoObservationMode::semantic, stop);
    if (refreshed)
      fresh = refreshed->render();
    else
      reason += " Fresh host observation failed: " + refreshed.error().to_string() + "; observe before acting.";
  }
  Object delegation;
  delegation.insert_or_assign("status", Value(status));
  delegation.insert_or_assign("reason", Value(reason));
  delegation.insert_or_assign("trace", Value(std::move(trace)));
  delegation.insert_or_assign("provider_tokens", Value(provider_tokens));
  delegation.insert_or_assign("verification", Value(std::string(verification_note)));
  // The result is the JSON report, a line break, then the rendered observation or the fallback
  // sentence.
  return kit::json::to_text(Value(Object{{"delegation", Value(std::move(delegation))}})) + "\n" + fresh;
}

}  // namespace ilvo::host::delegate
