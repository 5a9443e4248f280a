// The run loop over the host's real tool bodies against the fake browser,
// with its decisions from the fake Qeth endpoint (replies computed from the
// same space the run builds) or from a scripted local child.
#include "ilvo/host/delegate/run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "delegate_fixtures.h"
#include "ilvo/host/delegate/space.h"
#include "ilvo/host/delegate/tool.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/tool_bodies.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "peers/fake_decisions.h"
#include "peers/temp_dir.h"

namespace ilvo::host::delegate {
namespace {

namespace json = kit::json;
using namespace test;
namespace fs = std::filesystem;
using json::Value;

// Answers a POST with a structured, non-retryable error. Without `times` the key is left out
// altogether, so the route carries no count.
Value failing(std::string path, std::optional<int> times = std::nullopt) {
  json::Object r{{"method", "POST"},
                 {"path", std::move(path)},
                 {"status", 500},
                 {"headers", json::Object{{"X-Request-Id", "r1"}}},
                 {"body", R"({"status":"error","request_id":"r1","error":{"id":"ACTION_FAILED","code":10401,)"
                          R"("message":"the click did not land","retryable":false}})"}};
  if (times) r.insert_or_assign("times", *times);
  return r;
}

// The output is a one-line JSON report followed by the observation text, so only the part before
// the first newline is parsed. Without a newline the whole text is taken.
Value report_of(const std::string& output) {
  return json::from_text<Value>(output.substr(0, output.find('\n'))).value();
}

class ProcessDelegateRun : public ::testing::Test {
 protected:
  // Sets what a run takes from the host's scope: the user's request, the session to act in and the
  // host instructions. Tests later look for these same texts in the decision request.
  ProcessDelegateRun() {
    host_scope->begin_turn("What does the Pro plan cost?");
    host_scope->last_session_id.set("sess-a");
    host_scope->host_instructions.set("Pinned to sess-a.\n");
    tool =
        RunTool{client::IlvoClient(fake.base_url()), std::nullopt, host_scope, std::make_shared<BrowserToolBodies>()};
  }

  // Gives the run an active prompt with an event channel and a budget; tests that skip it run
  // without either. Calling it again replaces both, so a later drain() sees only the events sent
  // since then.
  void install_runtime(std::uint64_t call_limit = 64) {
    auto [sender, receiver] = host_event_channel();
    events.emplace(std::move(receiver));
    auto budget = ChatResponseBudget::configured(false, 0);
    budget.model_call_limit = call_limit;
    host_scope->active_prompt.set(ActivePrompt{std::move(sender), std::make_shared<Guarded<ChatResponseBudget>>()});
    host_scope->active_prompt.get()->budget->set(budget);
  }
  // Needs install_runtime() first, because the receiver does not exist before it.
  std::vector<HostEvent> drain() { return events->drain(); }

  // Points the Qeth backend at the fake endpoint with a fixed key.
  ResolvedProfile qeth(const peers::FakeDecisions& decisions) const {
    return ResolvedProfile{"qeth-latest", QethBackend{"sk-test", decisions.url("/v1/pellow")}};
  }

  // For runs that must return a report. Handoffs, limits and failed actions count as success here,
  // since they are described in the report and not returned as errors.
  std::string run_ok(const Args& args, const ResolvedProfile& profile) {
    std::ostringstream diag;
    auto out = run(tool, args, profile, DelegateSettings{}, {}, &diag);
    EXPECT_TRUE(out) << out.error().to_string();
    return out.value_or("");
  }

  // Must stay declared before `tool`, whose initializer asks it for the base URL.
  peers::FakeBrowser fake;
  SharedScope host_scope = ObservationScope::create();
  RunTool tool{client::IlvoClient(fake.base_url()), std::nullopt, host_scope, std::make_shared<BrowserToolBodies>()};
  std::optional<HostEventReceiver> events;
  // Only the goal is set. Replies must be built from the same arguments as the run, because
  // questions_on takes them into account along with the page.
  const Args args{"open the pricing section", std::nullopt, {}, std::nullopt};
};

TEST_F(ProcessDelegateRun, ClicksThenHandsBackWithTheFreshObservation) {
  const auto plans = page("o1", "Plans");
  const auto pricing = page("o2", "Pro plan: $20 per month", {button("e1", "Pricing"), button("e2", "Buy Pro")});
  // The plans page is served for one observation only, so the observation made after the click
  // gets the pricing page.
  fake.script(json::Array{route("/v1/observe", plans, 1), route("/v1/observations/o1/actions", pricing),
                          route("/v1/observe", pricing)});
  // The first reply uses the default token counts and the second gives 30 and 1.
  peers::FakeDecisions qeth_fake(
      reply_script({decisions(questions_on(plans, args), {{"operation", "click"}, {"click_target", "e1"}}),
                    decisions(questions_on(pricing, args), {{"operation", "done"}}, 30, 1)}));
  install_runtime();

  const std::string output = run_ok(args, qeth(qeth_fake));
  const Value report = report_of(output);
  // The tokens add up over both decisions: 42 + 31 = 73. Without finish conditions, the model's
  // "done" is only a proposal, so the status is handoff and not verified, and the trace holds the
  // click alone.
  EXPECT_EQ(json::to_text(report),
            R"({"delegation":{"status":"handoff","reason":"The decision model proposes completion. Host must )"
            R"(independently verify the remaining requirements.","trace":[{"session":"sess-a","decision":)"
            R"({"operation":"click","actions":[{"ref":"e1","action":"click","scroll":true}]},"succeeded":true,)"
            R"("confidence":0.9}],"provider_tokens":73,"verification":"Only verified means supplied predicates )"
            R"(passed; host must check that predicates cover the user request."}})");
  // The fresh observation went through the host's scope.
  EXPECT_NE(output.find("Pro plan: $20 per month", output.find('\n')), std::string::npos) << output;
  // The scope must hold the page seen after the click, so that the host's next step starts from o2
  // and not from the stale o1.
  EXPECT_EQ(host_scope->previous_observation.get()->observation.id, "o2");
  // The click is stored as a step; the closing "done" is not.
  EXPECT_EQ(host_scope->delegate_records.get().size(), 1u);

  const auto requests = qeth_fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Value first = json::from_text<Value>(requests[0].find("body")->as_string()).value();
  // Keys are collected into a vector, so their order is checked as well as their names, here and
  // for the state below.
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions"}));
  keys.clear();
  for (const auto& m : first.find("state")->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_request", "goal", "host_instructions", "url", "untrusted_page",
                                            "text_values", "completed_actions"}));
  EXPECT_EQ(*first.find("state")->find("user_request"), Value("What does the Pro plan cost?"));
  EXPECT_EQ(*first.find("state")->find("host_instructions"), Value("Pinned to sess-a.\n"));
  const Value second = json::from_text<Value>(requests[1].find("body")->as_string()).value();
  // The second decision is told about the click that the first one led to.
  EXPECT_EQ(second.find("state")->find("completed_actions")->as_array().size(), 1u);

  const auto sent = drain();
  // In order: the usage of the first decision, the click's activity, and the usage of the second
  // decision.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<UsageEvent>(sent[0]).total_tokens, 42u);
  EXPECT_FALSE(std::get<UsageEvent>(sent[0]).local_decision);
  EXPECT_EQ(std::get<ToolActivity>(sent[1]),
            (ToolActivity{"qeth-delegate-o1-1", "Qeth: click", "Native action completed", 1}));
  EXPECT_EQ(std::get<UsageEvent>(sent[2]).model_call, 2u);
}

// A finish condition counts only as a change from the page the run began
// on: one that appears after the click ends the run verified without another
// decision; one already true at the start still asks for a decision.
TEST_F(ProcessDelegateRun, FinishConditionsVerifyOnlyAChangeFromTheStart) {
  const auto plans = page("o1", "Plans");
  const auto pricing = page("o2", "Pro plan: $20 per month", {button("e1", "Pricing"), button("e2", "Buy Pro")});
  struct Case {
    std::string condition;
    std::string status;
  };
  Args with = args;
  // The first text appears only after the click, so the run ends verified. The second is on the
  // plans page from the start, so it proves nothing and the model's "done" ends in a handoff.
  const std::vector<Case> cases = {{"Pro plan: $20 per month", "verified"}, {"Plans", "handoff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    // The condition is part of the arguments, so it has to be set before the replies are computed
    // from them.
    with.finish_when = std::vector<FinishCondition>{TextPresent{c.condition}};
    fake.script(json::Array{route("/v1/observe", plans, 1), route("/v1/observations/o1/actions", pricing),
                            route("/v1/observe", pricing)});
    const auto click = decisions(questions_on(plans, with), {{"operation", "click"}, {"click_target", "e1"}});
    const auto done = decisions(questions_on(plans, with), {{"operation", "done"}});
    peers::FakeDecisions qeth_fake(reply_script({c.status == "verified" ? click : done}));
    // Otherwise the second case would begin with the observation left behind by the first.
    host_scope->previous_observation.set(nullptr);
    const Value report = report_of(run_ok(with, qeth(qeth_fake)));
    EXPECT_EQ(*report.find("delegation")->find("status"), Value(c.status)) << json::to_text(report);
    // One decision is enough in both cases: after the click the condition settles the run, and
    // "done" ends it at once.
    EXPECT_EQ(qeth_fake.requests().size(), 1u);
  }
}

TEST_F(ProcessDelegateRun, StopsBeforeActing) {
  const auto plans = page("o1", "Plans");
  const Value wait = decisions(questions_on(plans, args), {{"operation", "wait"}});
  const Value handoff = decisions(questions_on(plans, args), {{"operation", "handoff"}});
  // Copies an otherwise valid reply and sets its usage to null, so the usage alone makes it
  // unreadable.
  Value no_usage = wait;
  no_usage.as_object()["usage"] = Value();
  // Short names, so the observation shows (exposes) every control.
  const auto controls = [](int n) {
    // Ids run from e0 to e(n-1), so the two boundary cases differ by a single control.
    std::vector<client::ObservationElement> many;
    for (int i = 0; i < n; ++i) many.push_back(button("e" + std::to_string(i), "x"));
    return page("o1", "Plans", many);
  };
  struct Case {
    const char* name;
    std::vector<Value> replies;
    // When absent, the run starts on the plans page.
    std::optional<client::ObservationOperationData> first_page;
    std::string status;
    std::string reason;
    // Counts requests to the decision endpoint, while `steps` counts trace entries. In the first
    // row two decisions give one step: the first wait is carried out, and the identical second one
    // is refused because the page has not changed. In the boundary rows 255 controls still cost
    // one decision, but 256 stop the run before any is asked for.
    std::size_t decision_calls;
    std::size_t steps;
  } cases[] = {
      {"the same wait twice on an unchanged page",
       {wait},
       std::nullopt,
       "handoff",
       "Repeated action on unchanged evidence; inspect before resuming",
       2,
       1},
      {"handoff",
       {handoff},
       std::nullopt,
       "handoff",
       "Host assistance required for reasoning, reading, visual work or unsupported controls.",
       1,
       0},
      {"reply without usage", {no_usage}, std::nullopt, "handoff", "Invalid decision-model response", 1, 0},
      {"reply that is a string", {Value("text")}, std::nullopt, "handoff", "Invalid decision-model response", 1, 0},
      {"256 exposed controls",
       {wait},
       controls(256),
       "handoff",
       "Too many exposed targets; host must focus the observation",
       0,
       0},
      {"255 exposed controls are asked about",
       {decisions(questions_on(controls(255), args), {{"operation", "handoff"}})},
       controls(255),
       "handoff",
       "Host assistance required for reasoning, reading, visual work or unsupported controls.",
       1,
       0},
      {"answer outside the options",
       {decisions(questions_on(plans, args), {{"operation", "wait"}})},
       std::nullopt,
       "",
       "",
       0,
       0},
  };
  for (auto& c : cases) {
    // The table holds a valid reply for this row, and the real case is made here: the chosen
    // operation becomes "teleport", which is not among the options. The expected values are filled
    // in at the same time, so the ones in the table are not used.
    if (std::string_view(c.name) == "answer outside the options") {
      Value bad = c.replies[0];
      bad.as_object()["answers"].as_object()["operation"].as_object()["choice"] = Value("teleport");
      c.replies = {bad};
      c.status = "handoff";
      c.reason =
          "Could not configure the model provider: Qeth returned an invalid browser decision; no action was "
          "executed.";
      c.decision_calls = 1;
    }
    const auto first = c.first_page ? *c.first_page : plans;
    // Observations and actions both answer with the starting page, so the evidence never changes
    // during a run.
    fake.script(json::Array{route("/v1/observe", first), route("/v1/observations/o1/actions", first)});
    peers::FakeDecisions qeth_fake(reply_script(c.replies));
    const Value report = report_of(run_ok(args, qeth(qeth_fake)));
    const Value& delegation = *report.find("delegation");
    EXPECT_EQ(delegation.find("status")->as_string(), c.status) << c.name;
    EXPECT_EQ(delegation.find("reason")->as_string(), c.reason) << c.name;
    EXPECT_EQ(qeth_fake.requests().size(), c.decision_calls) << c.name;
    EXPECT_EQ(delegation.find("trace")->as_array().size(), c.steps) << c.name;
    // Selected by the row's name: both rows with an unreadable reply start with "reply", and
    // renaming one would drop this check. Such replies add no tokens to the total.
    if (std::string_view(c.name).starts_with("reply")) {
      EXPECT_EQ(*delegation.find("provider_tokens"), Value(std::uint64_t{0})) << c.name;
    }
  }
}

TEST_F(ProcessDelegateRun, BudgetStopsAreLimits) {
  const auto plans = page("o1", "Plans");
  fake.script(json::Array{route("/v1/observe", plans)});
  peers::FakeDecisions qeth_fake(reply_script({decisions(questions_on(plans, args), {{"operation", "wait"}})}));
  // The budget allows a single call and that one is kept for the host's final answer, so the run
  // stops before asking for a decision.
  install_runtime(1);
  Value report = report_of(run_ok(args, qeth(qeth_fake)));
  EXPECT_EQ(json::to_text(*report.find("delegation")->find("status")), R"("limit")");
  EXPECT_EQ(report.find("delegation")->find("reason")->as_string(),
            "Returning to host with one model call reserved for verification and the final answer");
  EXPECT_EQ(qeth_fake.requests().size(), 0u);

  // A reply over the token budget is counted and reported, never acted on.
  install_runtime();
  // The cost is known only once a reply has arrived. Its 42 tokens exceed the limit of 10, so the
  // total shows 42 although the trace stays empty.
  host_scope->active_prompt.get()->budget->with([](ChatResponseBudget& b) {
    b.token_limit_enabled = true;
    b.token_limit = 10;
  });
  report = report_of(run_ok(args, qeth(qeth_fake)));
  EXPECT_EQ(report.find("delegation")->find("status")->as_string(), "limit");
  EXPECT_EQ(*report.find("delegation")->find("provider_tokens"), Value(std::uint64_t{42}));
  EXPECT_TRUE(report.find("delegation")->find("trace")->as_array().empty());
  EXPECT_EQ(drain().size(), 1u);  // the usage event
  // The fake keeps the requests of both runs, so this shows that neither of them acted on the
  // page.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.path.find("/actions"), std::string::npos);
}

TEST_F(ProcessDelegateRun, FailedActionAndFailedFreshObservation) {
  const auto plans = page("o1", "Plans");
  // The first observation works, then the click fails, and so does the observation meant to show
  // its outcome.
  fake.script(
      json::Array{route("/v1/observe", plans, 1), failing("/v1/observations/o1/actions"), failing("/v1/observe")});
  peers::FakeDecisions qeth_fake(
      reply_script({decisions(questions_on(plans, args), {{"operation", "click"}, {"click_target", "e1"}})}));
  install_runtime();
  const std::string output = run_ok(args, qeth(qeth_fake));
  // With no fresh page to show, the text after the report says so and does not repeat the old
  // observation.
  EXPECT_TRUE(output.ends_with("\nNo current host observation is available.")) << output;
  const Value report = report_of(output);
  const std::string reason = report.find("delegation")->find("reason")->as_string();
  // The reason is built from three parts: the failed action, the failed observation after it, and
  // the advice to observe first. The wording warns against a replay because a failed click may
  // still have taken effect.
  EXPECT_TRUE(reason.starts_with("Action failed or outcome is unknown; do not replay without inspection: ")) << reason;
  EXPECT_NE(reason.find(" Fresh host observation failed: "), std::string::npos) << reason;
  EXPECT_TRUE(reason.ends_with("; observe before acting.")) << reason;
  // A failed action stays in the trace, marked as not succeeded.
  EXPECT_EQ(*report.find("delegation")->find("trace")->as_array()[0].find("succeeded"), Value(false));
  const auto sent = drain();
  // One usage event and one activity; the run ends at the failure, so there is no second decision
  // to account for.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<ToolActivity>(sent[1]).detail, "Action needs inspection");
  // The completed click in the first test carries 1 here, and a failed one carries 2.
  EXPECT_EQ(std::get<ToolActivity>(sent[1]).status, 2);
}

TEST_F(ProcessDelegateRun, StoredStepsKeepTheNewest24OfTheTurn) {
  std::vector<Value> stored;
  // Odd numbers belong to sess-a and even ones to sess-b, which gives 12 steps for each session.
  for (int i = 0; i < 24; ++i)
    stored.push_back(Value(json::Object{{"session", Value(i % 2 ? "sess-a" : "sess-b")}, {"n", Value(i)}}));
  host_scope->delegate_records.set(stored);
  const auto plans = page("o1", "Plans");
  const auto after = page("o2", "Pricing shown");
  fake.script(json::Array{route("/v1/observe", plans, 1), route("/v1/observations/o1/actions", after),
                          route("/v1/observe", after)});
  peers::FakeDecisions qeth_fake(
      reply_script({decisions(questions_on(plans, args), {{"operation", "click"}, {"click_target", "e1"}}),
                    decisions(questions_on(after, args), {{"operation", "done"}})}));
  run_ok(args, qeth(qeth_fake));
  const auto records = host_scope->delegate_records.get();
  // The click makes 25 records, one over the limit of 24, so n = 0 is dropped and n = 1 becomes
  // the front.
  ASSERT_EQ(records.size(), 24u);
  EXPECT_EQ(*records.front().find("n"), Value(1));  // the oldest is gone
  const Value first = json::from_text<Value>(qeth_fake.requests()[0].find("body")->as_string()).value();
  const auto& completed = first.find("state")->find("completed_actions")->as_array();
  // The first request is sent before the click, so it draws on the 24 stored steps. Only those of
  // the current session are passed on, which leaves 12.
  ASSERT_EQ(completed.size(), 12u);
  for (const auto& r : completed) EXPECT_EQ(*r.find("session"), Value("sess-a"));
}

TEST_F(ProcessDelegateRun, FaultsBeforeTheFirstStepAreToolErrors) {
  // Without an observed session there is nothing to delegate to, so the run fails before any
  // request reaches the browser.
  host_scope->last_session_id.set(std::nullopt);
  peers::FakeDecisions qeth_fake("[]");
  auto out = run(tool, args, qeth(qeth_fake), DelegateSettings{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "ACTION_ARGUMENTS_INVALID: Delegation requires an explicitly observed session");
  EXPECT_TRUE(fake.requests().empty());

  host_scope->last_session_id.set("sess-a");
  // A first observation that fails is returned as an error and no decision is asked for. After a
  // step has been taken, the same failure is only mentioned in the report.
  fake.script(json::Array{failing("/v1/observe")});
  out = run(tool, args, qeth(qeth_fake), DelegateSettings{});
  ASSERT_FALSE(out);
  EXPECT_EQ(qeth_fake.requests().size(), 0u);
}

}  // namespace
}  // namespace ilvo::host::delegate
