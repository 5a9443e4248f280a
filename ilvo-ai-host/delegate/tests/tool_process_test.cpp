// Whole delegate calls through the tool body, as the host's tool bodies
// make them: the run lock, the stored key, both mends and a local run over a
// scripted evaluate child.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "delegate_fixtures.h"
#include "ilvo/host/delegate/space.h"
#include "ilvo/host/delegate/tool.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/tool_bodies.h"
#include "kit/json/json.h"
#include "kit/uuid/uuid.h"
#include "peers/fake_browser.h"
#include "peers/fake_decisions.h"
#include "peers/temp_dir.h"
#include "test_support/eventually.h"
#include "test_support/loopback_server.h"
#include "test_support/run_process.h"
#include "test_support/second_loopback.h"

namespace ilvo::host::delegate {
namespace {

using namespace std::chrono_literals;
namespace json = kit::json;
namespace fs = std::filesystem;
using json::Value;

// The default id matches the action route "/v1/observations/o1/actions" scripted in the local run
// below, whose reply is a page with the id "o2".
client::ObservationOperationData plans_page(std::string id = "o1") { return test::page(std::move(id), "Plans"); }

// Every run asks once and hands back.
std::string handoff_reply(const client::ObservationOperationData& data) {
  // The answers are made from the questions for the given page, with the operation fixed to
  // handoff, so a run that reaches this reply ends without acting on the page.
  return test::reply_script({test::decisions(test::questions_on(data), {{"operation", "handoff"}}, 5, 1)});
}

// Gives each test its own fake browser, observation scope, in-memory secret store and tool bodies.
// The tests build their own DelegateBody, because the run lock and the settings belong to it and
// differ from test to test.
class ProcessDelegateTool : public ::testing::Test {
 protected:
  ProcessDelegateTool() {
    scope->begin_turn("What does the Pro plan cost?");
    // This session id comes back as "session" in the trace that the local run checks.
    scope->last_session_id.set("sess-a");
    fake.script(json::Array{test::route("/v1/observe", plans_page())});
  }

  DelegateInputs inputs(std::string goal, std::optional<std::string> base_url = std::nullopt) const {
    // The credential names svc and acct are the ones the fixture's store is filled under. A test
    // that changes one side must change the other, or the call ends with "No saved API key".
    DecisionProfile profile{ProviderKind::qeth, "", std::move(base_url), "svc", "acct"};
    // No profile name is passed, which works because there is exactly one profile to choose.
    return DelegateInputs{Args{std::move(goal), std::nullopt, {}, std::nullopt},
                          client::IlvoClient(fake.base_url()),
                          std::nullopt,
                          std::nullopt,
                          scope,
                          {{"Fast", json::to_value(profile)}}};
  }
  // Renders a success and a failure alike, so a test can search the text without first knowing
  // which of the two the call returned.
  static std::string text(const brask::harness::toolkit::ToolResult& r) {
    return r ? r->render() : r.error().output.render();
  }

  peers::FakeBrowser fake;
  SharedScope scope = ObservationScope::create();
  // Filled in the member's initializer, so every test starts with a usable key and may then
  // overwrite it.
  std::shared_ptr<platform::MemorySecretStore> secrets = [] {
    auto s = std::make_shared<platform::MemorySecretStore>();
    (void)s->store("svc", "acct", "sk-test");
    return s;
  }();
  BrowserToolBodies bodies;
};

// As written, the stored key would go as a bearer header to any host, over
// plain HTTP too.
TEST_F(ProcessDelegateTool, KeyIsNeverSentToAnEndpointThatFailsTheCheck) {
  test_support::SecondLoopbackListener listener;
  // If the listener were not bound, the later check that nothing connected would pass without
  // proving anything.
  ASSERT_TRUE(listener.bound());
  const DelegateBody body(DelegateSettings{.secrets = secrets});
  const std::string base = "http://127.0.0.2:" + std::to_string(listener.port()) + "/v1";
  const std::string out = text(body(inputs("open pricing", base), bodies, {}));
  EXPECT_NE(out.find("EVIDENCE_UNAVAILABLE"), std::string::npos) << out;
  EXPECT_NE(out.find("Could not configure the model provider: Qeth requires HTTPS, or HTTP on loopback for tests."),
            std::string::npos)
      << out;
  EXPECT_FALSE(listener.connected());
  // The refusal comes before the page is even observed. This has to be checked ahead of the loop
  // below, whose URLs also name the fake browser's port.
  EXPECT_TRUE(fake.requests().empty());

  // Texts the check and libcurl read as two hosts: only the checked host
  // may be asked, never the listener.
  for (const auto& [name, url] : test_support::parser_difference_urls(fake.port(), listener.host_port())) {
    const std::string out = text(body(inputs("open pricing", url), bodies, {}));
    EXPECT_NE(out.find("Could not configure the model provider: "), std::string::npos) << name << ": " << out;
    // Checked after every URL, so that a connection is reported with the name of the text that
    // caused it.
    EXPECT_FALSE(listener.connected()) << name;
  }
}

// A stored key with a control byte a header cannot carry: the run hands
// back with the request's failure and nothing connects.
TEST_F(ProcessDelegateTool, KeyWithAControlByteIsNeverSent) {
  // A working endpoint that would answer with a handoff, so a key that did get sent would show up
  // as a connection.
  peers::FakeDecisions decisions(handoff_reply(plans_page()));
  const std::string base = "http://127.0.0.1:" + std::to_string(decisions.port()) + "/v1";
  // The two bytes lie at both ends of the control range: 0x01 below the space, and 0x7f just above
  // the printable characters.
  for (const std::string key : {"sk\x01", "sk\x7f"}) {
    // Replaces the fixture's key under the same service and account.
    ASSERT_TRUE(secrets->store("svc", "acct", key));
    const DelegateBody body(DelegateSettings{.secrets = secrets});
    const std::string out = text(body(inputs("open pricing", base), bodies, {}));
    // The key is valid UTF-8 and not blank, so the profile is accepted and the failure comes only
    // at the request. That is why this is a report with the status handoff and not an argument
    // error.
    EXPECT_NE(out.find(R"("status":"handoff","reason":"Could not configure the model provider: Qeth request failed )"
                       R"(or timed out. No decision was executed.")"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(decisions.connections(), 0u);
}

// As written, a server that never answers would hold the run lock, and every
// later delegation, for ever.
TEST_F(ProcessDelegateTool, SilentEndpointEndsAtItsLimitAndTheNextCallGetsTheLock) {
  const std::string fault = "Invalid browser delegation goal or values";
  {
    // An argument fault does not wait for the lock: it is answered while a
    // run that only ends with its server holds the lock.
    std::optional<testing_http::LoopbackServer> held(
        std::in_place, [](const auto&) { return std::vector<testing_http::Step>{testing_http::Pause{1h}}; });
    const std::string base = "http://127.0.0.1:" + std::to_string(held->port()) + "/v1";
    // The request limit is as long as the server's pause, so the run cannot time out by itself
    // while the test looks at the lock.
    const DelegateBody body(DelegateSettings{.qeth_timeout = 1h, .secrets = secrets});
    auto holder = std::async(std::launch::async, [&] { return text(body(inputs("open pricing", base), bodies, {})); });
    // The count includes the holder, so 1 means that the run has taken its ticket. Without this
    // wait the faulty call could come first and prove nothing about the lock.
    ASSERT_TRUE(test_support::eventually([&] { return body.lock().queued() == 1; }));
    // A goal of one blank is refused by the argument check.
    auto refused = std::async(std::launch::async, [&] { return text(body(inputs(" "), bodies, {})); });
    // If the call queued behind the holder, it would still be waiting when this deadline passes.
    ASSERT_EQ(refused.wait_for(test_support::kEventualDeadline), std::future_status::ready);
    EXPECT_NE(refused.get().find(fault), std::string::npos);
    EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout);  // still holding the lock
    held.reset();                                                 // the run's connection ends with its server
    ASSERT_EQ(holder.wait_for(test_support::kEventualDeadline), std::future_status::ready);
  }

  testing_http::LoopbackServer silent(
      [](const auto&) { return std::vector<testing_http::Step>{testing_http::Pause{60s}}; });
  // The server pauses for 60 seconds and the limit is 500 milliseconds, so it is the client's
  // limit that ends each run.
  const DelegateBody body(DelegateSettings{.qeth_timeout = 500ms, .secrets = secrets});
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1";

  auto first = std::async(std::launch::async, [&] { return text(body(inputs("open pricing", base), bodies, {})); });
  // The second call starts only once the first has a ticket, so it has to queue behind it.
  ASSERT_TRUE(test_support::eventually([&] { return body.lock().queued() > 0; }));
  auto second = std::async(std::launch::async, [&] { return text(body(inputs("open pricing", base), bodies, {})); });

  // Both calls must end with the same report: the first because of its limit, the second because
  // it got the lock afterwards and then met the same silent server.
  for (auto* call : {&first, &second}) {
    ASSERT_EQ(call->wait_for(test_support::kEventualDeadline), std::future_status::ready);
    const std::string out = call->get();
    EXPECT_NE(out.find(R"("status":"handoff","reason":"Could not configure the model provider: Qeth request failed )"
                       R"(or timed out. No decision was executed.")"),
              std::string::npos)
        << out;
  }
  // Both tickets have been given back, so a run that timed out leaves nothing behind to block
  // later calls.
  EXPECT_EQ(body.lock().queued(), 0u);
}

// The Qeth key as another client of the user's Secret Service stored it.
TEST_F(ProcessDelegateTool, KeyFromTheSecretService) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
  // A fresh service name for each run keeps the test away from the user's own entries and from
  // other runs at the same time.
  const std::string service = "ilvo-delegate-test-" + kit::uuid::new_v4().to_string();
  // Puts the program name in front of the arguments and passes the secret on standard input, where
  // secret-tool reads it.
  const auto secret_tool = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), "secret-tool");
    return test_support::run_process(args, {.input = std::move(input)});
  };
  peers::FakeDecisions decisions(handoff_reply(plans_page()));
  fake.script(json::Array{test::route("/v1/observe", plans_page())});
  const DelegateBody body(DelegateSettings{.secrets = platform::system_secret_store()});
  auto in = [&] {
    auto i = inputs("open pricing", "http://127.0.0.1:" + std::to_string(decisions.port()) + "/v1");
    // Reads the profile back from its JSON, changes only the service name and writes it again; the
    // account stays "acct", as in the store commands below.
    DecisionProfile profile = *read_profile(i.profiles.at("Fast"));
    profile.credential_service = service;
    i.profiles["Fast"] = json::to_value(profile);
    return i;
  };

  // Called before anything is stored, so the lookup finds no entry.
  const std::string missing = text(body(in(), bodies, {}));
  EXPECT_NE(missing.find(R"("id":"ACTION_ARGUMENTS_INVALID","message":"No saved API key for this provider.")"),
            std::string::npos)
      << missing;
  // These two bytes can never occur in UTF-8, so the key is found but refused for its encoding.
  ASSERT_EQ(secret_tool({"store", "--label=k", "service", service, "account", "acct"}, "\xff\xfe").status, 0);
  EXPECT_NE(text(body(in(), bodies, {})).find("Invalid provider credential encoding"), std::string::npos);
  // The attributes are the same as before, so this replaces the unreadable entry.
  ASSERT_EQ(secret_tool({"store", "--label=k", "service", service, "account", "acct"}, "sk-from-keyring").status, 0);
  const std::string out = text(body(in(), bodies, {}));
  EXPECT_NE(out.find(R"("status":"handoff")"), std::string::npos) << out;
  const auto requests = decisions.requests();
  // Three calls were made but one request arrived: a missing key and a badly encoded one both stop
  // the run before the provider is asked.
  ASSERT_EQ(requests.size(), 1u);
  bool bearer = false;
  // Each header is a pair of name and value, so index 1 is the value.
  for (const auto& h : requests[0].find("headers")->as_array())
    bearer |= h.as_array()[1].as_string() == "Bearer sk-from-keyring";
  EXPECT_TRUE(bearer);
  (void)secret_tool({"clear", "service", service, "account", "acct"});
}

// A local profile: the decisions come from a scripted evaluate child that
// picks click on e1, then done.
TEST_F(ProcessDelegateTool, LocalRunRecordsTheModelAndItsDeterministicQuestions) {
  const fs::path dir = peers::temp_dir("delegate-local-run");
  const fs::path child = dir / "evaluate.py";
  // The child answers one request line and exits, so it keeps its call count in a file beside it.
  // With the count at 0 it picks click on e1; from 1 on, min(n, 1) keeps it at done. A question
  // the plan does not name gets its first label in sorted order.
  std::ofstream(child) << R"(#!/usr/bin/env python3
import json, sys
line = json.loads(sys.stdin.readline())
counter = ')" << (dir / "calls").string()
                       << R"('
try:
    n = int(open(counter).read())
except OSError:
    n = 0
open(counter, 'w').write(str(n + 1))
plan = [{'operation': 'click', 'click_target': 'e1'}, {'operation': 'done'}][min(n, 1)]
answers = {}
for qid, q in line['request']['questions'].items():
    labels = sorted(q['criteria'])
    choice = plan.get(qid, labels[0])
    answers[qid] = {'type': 'choice', 'choice': choice, 'confidence': 1.0,
                    'probabilities': {l: (1.0 if l == choice else 0.0) for l in labels}}
print(json.dumps({'type': 'result', 'result': {'model': 'melvar-en@1', 'answers': answers,
                  'usage': {'input_tokens': 11, 'output_tokens': 0}}}), flush=True)
)";
  // The script is started directly as a program, so it needs the execute permission.
  fs::permissions(child, fs::perms::owner_all);
  // The second route answers the click on page o1 with page o2, which gives the run a new page for
  // its second decision.
  fake.script(json::Array{test::route("/v1/observe", plans_page()),
                          test::route("/v1/observations/o1/actions", plans_page("o2"))});

  DelegateSettings settings;
  settings.env = Environment::fixed({{"ILVO_MODELS_DIRECTORY", dir.string()}});
  // Puts the script in the place of the host's own executable, which is what a local profile would
  // start.
  settings.executable = [child] { return child; };
  settings.load_registry = [] { return RegistryResult(brask::config::Registry{}); };
  const DelegateBody body(std::move(settings));
  auto [sender, receiver] = host_event_channel();
  // The run reports its events through the active prompt, so the sender has to be in the scope
  // before the call.
  scope->active_prompt.set(ActivePrompt{sender, std::make_shared<Guarded<ChatResponseBudget>>()});
  auto in = inputs("open pricing");
  // Replaces the Qeth profile. The base URL and both credential fields stay empty, because a local
  // model refuses them.
  in.profiles = {{"Local", json::to_value(DecisionProfile{ProviderKind::tarnel, "melvar-en", {}, {}, {}})}};

  const std::string out = text(body(std::move(in), bodies, {}));
  // The report is the first line of the output; any text after it is not JSON and is cut off.
  const Value report = json::from_text<Value>(out.substr(0, out.find('\n'))).value();
  const auto& trace = report.find("delegation")->find("trace")->as_array();
  // Two decisions were made but only the click leaves an entry: done ends the run without an
  // action.
  ASSERT_EQ(trace.size(), 1u) << out;
  EXPECT_EQ(
      json::to_text(trace[0]),
      R"({"session":"sess-a","decision":{"operation":"click","actions":[{"ref":"e1","action":"click",)"
      R"("scroll":true}]},"succeeded":true,"confidence":1.0,"model":"melvar-en@1","deterministic_questions":["click_target"]})");
  const auto events = receiver.drain();
  // Stops the test before the events are read by index.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<UsageEvent>(events[0]).local_decision, true);
  // The activity title uses the profile's model name, not the longer name returned by the child.
  EXPECT_EQ(std::get<ToolActivity>(events[1]).title, "melvar-en: click");
}

}  // namespace
}  // namespace ilvo::host::delegate
