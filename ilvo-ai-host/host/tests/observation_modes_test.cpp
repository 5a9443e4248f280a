/*
 * Checks the two steps that decide how a page is observed. Before the first request,
 * resolve_observation_mode picks a mode from the requested mode, the adapter's image support and
 * the kind of task. Afterwards finalize_auto_observation takes the first reply and either keeps it
 * or observes the same session again in hybrid mode. The first step is tested as a plain table,
 * the second against a fake server whose log shows whether another request went out and with what
 * body.
 */
#include "ilvo/host/observation_modes.h"

#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

using client::ObservationMode;
using R = IlvoObservationMode;
using S = CapabilitySupport;

ImageSettings images(S support) { return ImageSettings{.image_tool_results = support}; }

// An explicit mode wins over the task: semantic stays semantic even for a visual task. With auto,
// hybrid needs both a visual task and supported images; if one of them is missing, the run begins
// with semantic. The reason names the support value that was used.
TEST(ObservationModes, Resolution) {
  struct Case {
    R requested;
    S support;
    TaskMode intent;
    ObservationMode mode;
    std::string reason;
  };
  const Case cases[] = {
      {R::hybrid, S::supported, TaskMode::auto_, ObservationMode::hybrid,
       "hybrid explicitly requested; image_tool_results=supported"},
      {R::visual, S::supported, TaskMode::read, ObservationMode::visual,
       "visual explicitly requested; image_tool_results=supported"},
      {R::semantic, S::unknown, TaskMode::visual, ObservationMode::semantic,
       "semantic explicitly requested; image_tool_results=unknown"},
      {R::auto_, S::supported, TaskMode::visual, ObservationMode::hybrid,
       "auto selected hybrid because the request requires visual or spatial evidence and image_tool_results=supported"},
      {R::auto_, S::unsupported, TaskMode::visual, ObservationMode::semantic,
       "auto selected semantic because image_tool_results=unsupported"},
      {R::auto_, S::supported, TaskMode::interact, ObservationMode::semantic,
       "auto began with semantic; image_tool_results=supported"},
  };
  for (const auto& c : cases) {
    auto r = resolve_observation_mode(c.requested, images(c.support), c.intent);
    ASSERT_TRUE(r) << c.reason;
    EXPECT_EQ(r->first, c.mode) << c.reason;
    EXPECT_EQ(r->second, c.reason);
  }
  // Modes that need pixels are refused unless support is confirmed, so unknown fails just like
  // unsupported. The text form puts the error code in front, while the payload is the message
  // alone.
  auto refused = resolve_observation_mode(R::hybrid, images(S::unsupported), TaskMode::visual);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "UNSUPPORTED_MODALITY: hybrid was requested but image tool results are unsupported for this adapter");
  EXPECT_EQ(resolve_observation_mode(R::visual, images(S::unknown), TaskMode::auto_).error().payload(),
            "visual was requested but image tool results are unknown for this adapter");
}

// Stands for the observation already received. Its id "first" lets a test tell a kept reply from a
// fetched one, and sess-9 is the session a second request has to name.
client::RpcResponse<client::ObservationOperationData> reply(ObservationMode mode) {
  client::RpcResponse<client::ObservationOperationData> r{.status = "ok", .request_id = "r0"};
  r.data.page = {.id = "p1", .session_id = "sess-9", .url = "https://x/"};
  r.data.observation.id = "first";
  r.data.observation.mode = mode;
  return r;
}

class ProcessObservationModes : public ::testing::Test {
 protected:
  void answer(int status, const std::string& body) {
    kit::json::Object headers{{"X-Request-Id", "r1"}};
    fake.script(kit::json::Array{kit::json::Object{{"method", "POST"},
                                                   {"path", "/v1/observe"},
                                                   {"status", status},
                                                   {"headers", std::move(headers)},
                                                   {"body", body}}});
  }
  peers::FakeBrowser fake;
  // Declared after the fake because members are initialised in declaration order and the client
  // needs its address.
  client::IlvoClient client{fake.base_url()};
  // Fixed values replace the process environment, so the project id in the request body is known.
  Environment env = Environment::fixed({{"ILVO_PROJECT_ID", "proj"}});
};

// Four ways to keep the first reply. Only auto with a semantic reply and no visual task gets a new
// reason. The given reason passes through when the reply is already hybrid, when the mode was
// asked for explicitly, and when image support is unknown.
TEST_F(ProcessObservationModes, KeepsOrEscalatesOnlyAutoSemanticReplies) {
  struct Case {
    R requested;
    S support;
    TaskMode intent;
    ObservationMode answered;
    std::string reason;
  };
  const Case kept[] = {
      {R::auto_, S::supported, TaskMode::auto_, ObservationMode::semantic,
       "auto kept semantic; change to a visual task only when the requested information requires pixels"},
      {R::auto_, S::supported, TaskMode::visual, ObservationMode::hybrid, "given"},
      {R::visual, S::supported, TaskMode::visual, ObservationMode::visual, "given"},
      {R::auto_, S::unknown, TaskMode::visual, ObservationMode::semantic, "given"},
  };
  for (const auto& c : kept) {
    auto r = finalize_auto_observation(client, reply(c.answered), c.requested, images(c.support), c.intent, "given",
                                       std::nullopt, std::nullopt, env);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->reply.data.observation.id, "first");
  }
  // Nothing resets the log inside the loop, so this one check covers all four cases.
  EXPECT_TRUE(fake.requests().empty());
}

// The combination that escalates is auto requested, a semantic reply, supported images and a
// visual task.
TEST_F(ProcessObservationModes, VisualTaskObservesTheSameSessionAgain) {
  auto second = kit::json::to_text(reply(ObservationMode::hybrid).data);
  answer(200, R"({"status":"ok","request_id":"r1","data":)" + second + "}");
  auto r = finalize_auto_observation(client, reply(ObservationMode::semantic), R::auto_, images(S::supported),
                                     TaskMode::visual, "given", 30.0, 2.0, env);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->reason,
            "auto escalated from semantic to hybrid because the user request requires visual or spatial "
            "evidence");
  EXPECT_EQ(r->reply.data.observation.mode, ObservationMode::hybrid);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The session comes from the first reply, the project from the environment, and timeout and wait
  // from the arguments 30.0 and 2.0. The body is compared as text, so field order counts.
  EXPECT_EQ(requests[0].body,
            R"({"session_id":"sess-9","project_id":"proj","mode":"hybrid","timeout":30.0,"wait":2.0})");

  fake.reset();
  // If the second observation fails, the caller gets its error and not the first semantic reply.
  // This call also passes no times and an empty environment, which leaves those fields out of the
  // body instead of sending null.
  answer(500, R"({"status":"error","request_id":"r1","error":{"code":"INTERNAL","message":"boom"}})");
  auto failed =
      finalize_auto_observation(client, reply(ObservationMode::semantic), R::auto_, images(S::supported),
                                TaskMode::visual, "given", std::nullopt, std::nullopt, Environment::fixed({}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IlvoToolError::Kind::rpc);
  EXPECT_EQ(fake.requests().at(0).body, R"({"session_id":"sess-9","mode":"hybrid"})");
}

}  // namespace
}  // namespace ilvo::host
