/*
 * Tests which browser tool calls are carried out, refused or answered without the browser, and
 * when repeated ones end the work. A table covers the rule on begin-task arguments; the other
 * tests drive a real `BrowserHost` over a fake browser. They compare the output given to the
 * model, the records sent on the event channel and the requests the fake received. The loop guard
 * in `turn_state` carries over between the calls of one test, so their order matters.
 */
#include "ilvo/host/turn_steps.h"

#include <gtest/gtest.h>

#include "ilvo/host/chat_policy.h"
#include "ilvo/host/tool_bodies.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;

TEST(TurnSteps, BeginTaskReadingEvidenceRule) {
  struct Case {
    std::string arguments;
    bool keeps;
  };
  // An interact task keeps the evidence only while `url` is absent or null, whereas a read task
  // keeps it even with a URL. Text that isn't JSON keeps it too, but valid JSON that isn't an
  // object, such as `["read"]`, does not.
  const Case cases[] = {
      {R"({"task":"interact"})", true},
      {R"({"task":"interact","url":null})", true},
      {R"({"task":"interact","url":"x"})", false},
      {R"({})", false},
      {R"({"task":"read","url":"x"})", true},
      {"not json", true},
      {R"({"task":"visual"})", false},
      {R"(["read"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(begin_task_keeps_reading_evidence(c.arguments), c.keeps) << c.arguments;
}

// A host pinned to sess-a over the fake browser with the real bodies.
class HostCalls : public ::testing::Test {
 protected:
  HostCalls() {
    auto [sender, receiver] = host_event_channel();
    events = std::make_unique<HostEventReceiver>(std::move(receiver));
    scope->begin_turn("find it");
    host =
        std::make_unique<BrowserHost>(client::IlvoClient(fake.base_url()), "sess-a", ModelCapabilityProfile{}, scope,
                                      std::move(sender), ChatResponseBudget{}, std::make_shared<BrowserToolBodies>());
  }
  h::ToolOutput call(std::string id, std::string name, std::string arguments) {
    auto out = call_browser_tool(*host, {std::move(id), std::move(name), std::move(arguments)}, {});
    EXPECT_TRUE(out);
    return out ? *out : h::ToolOutput{};
  }
  // The statuses of the tool-call records sent so far.
  std::vector<std::string> record_statuses() {
    // Draining empties the channel, so a second call returns only records sent since the first.
    std::vector<std::string> out;
    for (auto& e : events->drain())
      if (const auto* r = std::get_if<ToolCallRecord>(&e)) out.push_back(r->status);
    return out;
  }

  // Members are destroyed in reverse order, so the host goes before the receiver, the scope and
  // the fake browser it works with.
  peers::FakeBrowser fake;
  SharedScope scope = ObservationScope::create();
  std::unique_ptr<HostEventReceiver> events;
  std::unique_ptr<BrowserHost> host;
};

// No task was begun, so the call is refused before its body runs: the only record is "skipped",
// with no "running" before it.
TEST_F(HostCalls, CaptureNeedsASourceTask) {
  const auto out = call("c1", "ilvo_capture", R"({"url":"https://a.test/"})");
  EXPECT_EQ(out.text, capture_not_requested);
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(record_statuses(), std::vector<std::string>{"skipped"});
}

TEST_F(HostCalls, ARepeatedFindIsAnsweredThenStopsBrowserWork) {
  scope->replace(std::nullopt, "o1");
  // A single answer is scripted and one request is expected in total, so the second and third
  // finds must be answered without the browser.
  fake.script(kit::json::Array{kit::json::Object{
      {"method", "POST"},
      {"path", "/v1/observations/o1/find"},
      {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
      {"body",
       R"({"status":"ok","request_id":"r1","data":{"observation_id":"o1","matches":[],"total_matches":0,"truncated":false}})"}}});
  // The calls count as repeats through their equal name and arguments; their ids differ.
  const std::string args = R"({"observation_id":"o1","query":"price"})";
  const auto first = call("c1", "ilvo_find", args);
  EXPECT_FALSE(first.is_error);
  EXPECT_NE(first.text.find("FIND shown=0/0"), std::string::npos);
  EXPECT_EQ(record_statuses(), (std::vector<std::string>{"running", "success"}));

  const auto second = call("c2", "ilvo_find", args);
  EXPECT_EQ(second.text, already_completed_notice);
  const auto third = call("c3", "ilvo_find", args);
  EXPECT_NE(third.text.find("Ilvo stopped browser work"), std::string::npos);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(host->turn_state.with([](TurnState& s) { return s.loop_guard.stop_reason().has_value(); }));
}

// `o9` was never put in the scope. The call gets as far as "running" and then fails, still without
// a request to the browser.
TEST_F(HostCalls, BodyErrorsGoToTheModelAndTheGuard) {
  const auto out = call("c1", "ilvo_action", R"({"observation_id":"o9","actions":[{"ref":"e1","action":"click"}]})");
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(out.text.find("OBSERVATION_UNKNOWN"), std::string::npos);
  EXPECT_EQ(record_statuses(), (std::vector<std::string>{"running", "error"}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HostCalls, UnavailableToolsStopBrowserWorkThenTheResponse) {
  // The fixture's `unique_ptr` keeps ownership, so this `shared_ptr` has a deleter that does
  // nothing; a normal one would free the host twice.
  BrowserTurnHost turns(std::shared_ptr<BrowserHost>(host.get(), [](BrowserHost*) {}));
  EXPECT_EQ(turns.tools()->size(), 1u);  // ilvo_begin_task
  const h::native::ToolCall call{"c1", "ilvo_read", "{}"};
  const std::string text =
      "TOOL_UNAVAILABLE: ilvo_read was not executed. Call only an advertised tool or answer from collected evidence.";
  auto first = turns.unavailable_tool(call);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, text);
  EXPECT_TRUE(first->is_error);
  EXPECT_FALSE(host->turn_state.with([](TurnState& s) { return s.loop_guard.stop_reason().has_value(); }));
  // The second unavailable call returns the same text as the first but also sets the guard's stop
  // reason.
  auto second = turns.unavailable_tool(call);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, text);
  EXPECT_TRUE(host->turn_state.with([](TurnState& s) { return s.loop_guard.stop_reason().has_value(); }));
  // With the guard stopped, the third call yields an error instead of an output and sends no
  // record, which is why only two are found below.
  auto third = turns.unavailable_tool(call);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().to_string().find(unavailable_after_stop), std::string::npos);
  EXPECT_EQ(record_statuses(), (std::vector<std::string>{"error", "error"}));
}

}  // namespace
}  // namespace ilvo::host
