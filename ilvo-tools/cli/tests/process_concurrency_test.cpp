// ilvo-mcp under load through the built program: many tool calls in flight
// while the reading thread keeps answering, and a slow call cancelled by
// the client.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ilvo/client/client.h"
#include "tool_session.h"

namespace ilvo::mcp::test {
namespace {

using kit::json::Value;

// A route whose reply the fake holds back for `delay_ms`.
Value slow_route(const std::string& path, const std::string& reply, int delay_ms) {
  Value r = route("GET", path, reply);
  r.as_object().insert_or_assign("delay_ms", Value(static_cast<std::int64_t>(delay_ms)));
  return r;
}

using ProcessConcurrency = ToolSession;

TEST_F(ProcessConcurrency, PingAndToolsListAnswerWhileManyCallsRun) {
  const std::string status = ok_envelope(kit::json::to_text(client::StatusReport{}));
  script({slow_route("/status", status, 1500)});
  constexpr int calls = 24;
  McpProcess mcp(env_);
  mcp.send_line(initialize_line);
  ASSERT_NE(mcp.next_line(), "");
  for (int id = 1; id <= calls; ++id) mcp.send_line(call_line(id, "ilvo_status", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  mcp.send_line(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");

  // The browser holds every call back; the reading thread answers at once.
  EXPECT_EQ(mcp.next_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_TRUE(mcp.next_line().starts_with(R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)"));

  std::set<std::string> answered;
  for (int i = 0; i < calls; ++i) {
    const Value reply = json(mcp.next_line());
    answered.insert(compact(reply.find("id")));
    EXPECT_EQ(compact(reply.find("result")->find("structuredContent")), status);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(tool_requests().size(), static_cast<std::size_t>(calls));
}

TEST_F(ProcessConcurrency, CancelledCallWritesNothing) {
  // The cancelled call's browser reply comes well before the later call's,
  // so its worker is done by the time the later reply is read: what stops
  // its reply is the cancellation, not the end of input.
  script({slow_route("/status", ok_envelope(kit::json::to_text(client::StatusReport{})), 300),
          slow_route("/notifications", ok_envelope(kit::json::to_text(client::BrowserNotificationListData{})), 2000)});
  McpProcess mcp(env_);
  mcp.send_line(initialize_line);
  ASSERT_NE(mcp.next_line(), "");
  mcp.send_line(call_line(1, "ilvo_status", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  mcp.send_line(call_line(2, "ilvo_notifications", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");

  EXPECT_EQ(mcp.next_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  const Value later = json(mcp.next_line());
  EXPECT_EQ(compact(later.find("id")), "2");
  EXPECT_EQ(compact(later.find("result")->find("isError")), "false");
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(mcp.next_line(), "");  // nothing else was written, the cancelled reply included
  // The cancelled call did reach the browser: only its reply was dropped.
  std::set<std::string> paths;
  for (const auto& r : tool_requests()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/v1/status", "/v1/notifications"}));
}

}  // namespace
}  // namespace ilvo::mcp::test
