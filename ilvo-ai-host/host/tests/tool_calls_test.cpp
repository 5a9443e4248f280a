/*
 * These tests pin down three layers of the host's tool calls: the check on timeout and wait
 * values, the runner that turns an operation into a value or an error, and two status tools driven
 * against a scripted fake browser. The runner tests order their threads with latches and promises
 * instead of sleeps, so a broken rule shows up as a hang or a wrong result. In the browser tests a
 * script must be loaded before the call that needs it, and the fake's request log shows what
 * actually reached it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "ilvo/host/status_tools.h"
#include "ilvo/host/tool_calls.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "test_support/eventually.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;
using K = IlvoToolError::Kind;

// The accepted ranges differ at zero: a timeout must be above 0 and at most 60, while a wait may
// be 0. An unset value passes, -0.0 counts as zero, and NaN must be refused although it compares
// false with both limits.
TEST(ValidateToolSeconds, Bounds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> timeout, wait;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {60.0, std::nullopt, true}, {0.001, std::nullopt, true},
      {60.5, std::nullopt, false},        {0.0, std::nullopt, false}, {-0.0, std::nullopt, false},
      {-1.0, std::nullopt, false},        {nan, std::nullopt, false}, {inf, std::nullopt, false},
      {std::nullopt, 0.0, true},          {std::nullopt, 60.0, true}, {std::nullopt, 61.0, false},
      {std::nullopt, -0.5, false},        {std::nullopt, nan, false}, {5.0, inf, false},
  };
  for (const auto& c : cases) {
    auto r = validate_tool_seconds(c.timeout, c.wait);
    // An unset value prints as -99, which no case uses, so the failure message tells it apart from
    // a real number.
    EXPECT_EQ(r.has_value(), c.ok) << c.timeout.value_or(-99) << " " << c.wait.value_or(-99);
    if (!r) {
      EXPECT_EQ(r.error().kind(), K::action_arguments);
      EXPECT_EQ(r.error().payload(), "timeout and wait are seconds, at most 60; timeout must be positive.");
    }
  }
}

TEST(RunToolOperation, ResultsExceptionsAndAbandonedCalls) {
  auto ok = run_tool_operation([]() -> ToolOperationResult<int> { return 7; });
  EXPECT_EQ(ok, 7);
  auto failed = run_tool_operation(
      []() -> ToolOperationResult<int> { return std::unexpected(IlvoToolError::text(K::evidence, "gone")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), K::evidence);

  // A throwing operation is a join failure; a call running beside it goes on.
  std::latch started(1);
  // The slow operation stays blocked on this promise until the throwing one has been checked, so
  // its later result of 1 shows that the exception did not disturb it.
  std::promise<void> release;
  auto slow = std::async(std::launch::async, [&] {
    // A shared future keeps the closure copyable; capturing the plain future would make it
    // move-only.
    return run_tool_operation([&, gate = release.get_future().share()]() -> ToolOperationResult<int> {
      started.count_down();
      gate.wait();
      return 1;
    });
  });
  // Without this wait the throwing call could run before the slow one had begun, and the two would
  // not overlap.
  started.wait();
  auto thrown = run_tool_operation([]() -> ToolOperationResult<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(), "Ilvo RPC v1 task could not be joined: the task ended abnormally: boom");
  release.set_value();
  EXPECT_EQ(slow.get(), 1);

  // An abandoned call returns at once; its operation still runs to its end.
  std::stop_source stop;
  std::promise<void> finish;
  // Shared ownership lets the operation fulfil this promise after its caller has left. The test
  // keeps a reference too, so an operation that was dropped unrun would hang the final wait
  // instead of breaking the promise.
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  auto abandoned = std::async(std::launch::async, [&] {
    return run_tool_operation(
        [gate = finish.get_future().share(), finished]() -> ToolOperationResult<int> {
          gate.wait();
          finished->set_value();
          return 2;
        },
        stop.get_token());
  });
  // The stop may land before or after the runner has been entered, as nothing orders the two; the
  // expectations must hold either way.
  stop.request_stop();
  // The gate is still closed here, so this can only return if the call does not wait for its
  // operation.
  auto r = abandoned.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::join);
  finish.set_value();
  done.wait();  // the operation completed after its caller left
}

// The parse result is dereferenced unchecked, so the text has to be valid JSON.
kit::json::Value routes(std::string_view text) { return *kit::json::from_text<kit::json::Value>(text); }

constexpr std::string_view status_route = R"([{"method":"GET","path":"/v1/status","headers":{"X-Request-Id":"r1"},
  "json":{"status":"ok","request_id":"r1","data":{"overall_status":"ready","running_count":1,"total_count":2,
  "build":null,"checks":[{"id":"c","name":"n","kind":"k","running":true,"status":"ok","detail":"","pids":[3]}]}}}])";

TEST(ProcessStatusTools, StatusAndNotificationsAgainstTheBrowser) {
  peers::FakeBrowser fake;
  fake.script(routes(status_route));
  const IlvoStatusTool status(client::IlvoClient(fake.base_url()));
  // Null, an empty object and an empty array all count as a call without arguments.
  for (std::string_view args : {"null", "{}", "[]"}) {
    auto out = status.call(args);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->blocks.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<tk::JsonBlock>(out->blocks[0]));
    // The reply is flattened: request_id comes first, the fields of data follow, and the null
    // build is left out.
    EXPECT_EQ(
        out->render(),
        R"({"request_id":"r1","overall_status":"ready","running_count":1,"total_count":2,"checks":[{"id":"c","name":"n","kind":"k","running":true,"status":"ok","detail":"","pids":[3]}]})");
  }
  // A refused argument never reaches the browser.
  fake.reset();
  auto refused = status.call(R"({"x":null})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to parse tool arguments: unknown field `x`"));
  EXPECT_TRUE(fake.requests().empty());

  fake.script(routes(R"([{"method":"GET","path":"/v1/notifications","headers":{"X-Request-Id":"n1"},
    "json":{"status":"ok","request_id":"n1","data":{"notifications":[],"trust":"untrusted"}}}])"));
  const IlvoNotificationsTool notifications(client::IlvoClient(fake.base_url()));
  auto listed = notifications.call("null");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->render(), R"({"request_id":"n1","notifications":[],"trust":"untrusted"})");
  EXPECT_EQ(kit::json::to_text(status.parameters()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(status.parameters(), notifications.parameters());
}

TEST(ProcessStatusTools, FailuresGoThroughToolErrorJson) {
  peers::FakeBrowser fake;
  fake.script(routes(R"([{"method":"GET","path":"/v1/status","status":503,"headers":{"X-Request-Id":"r2"},
    "json":{"status":"error","request_id":"r2","error":{"id":"BROWSER_UNAVAILABLE","code":10301,"message":"down","retryable":true}}}])"));
  // The message carries just the error id, while the browser's whole error body is kept as the
  // output.
  auto e = IlvoStatusTool(client::IlvoClient(fake.base_url())).call("{}").error();
  EXPECT_EQ(e.message, "Ilvo RPC v1 returned BROWSER_UNAVAILABLE");
  EXPECT_EQ(e.kind, tk::ErrorKind::provider);
  EXPECT_EQ(
      e.output.render(),
      R"({"status":"error","request_id":"r2","error":{"id":"BROWSER_UNAVAILABLE","code":10301,"message":"down","retryable":true}})");

  // A port nobody listens on: taken from a fake that has ended.
  std::string closed;
  {
    peers::FakeBrowser gone;
    closed = gone.base_url();
  }
  auto refused = IlvoStatusTool(client::IlvoClient(closed)).call("{}").error();
  EXPECT_TRUE(refused.message.starts_with("Ilvo RPC v1 request failed: ")) << refused.message;
  EXPECT_EQ(refused.kind, tk::ErrorKind::network);
  EXPECT_EQ(refused.retry, tk::RetryHint::yes);
}

TEST(ProcessStatusTools, ParallelCallsAreInFlightTogether) {
  peers::FakeBrowser fake;
  // No reply leaves the browser until all eight requests have arrived, so
  // the calls can only finish if none waits for another.
  auto script = routes(status_route);
  // This count must equal the number of calls started below; a larger one would hold every reply
  // until the client gives up.
  script.as_array()[0].as_object().insert_or_assign("hold_until", 8);
  fake.script(script);
  // The first call waits for the last to arrive: a limit only a hang reaches.
  auto entry =
      register_status_tool(IlvoStatusTool(client::IlvoClient(fake.base_url(), test_support::kEventualDeadline)));
  std::vector<std::future<tk::ToolResult>> calls;
  // The async policy matters: deferred calls would run one by one inside get(), and the first
  // would wait for seven that had not started.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return entry.call("null"); }));
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(fake.requests().size(), 8u);
}

}  // namespace
}  // namespace ilvo::host
