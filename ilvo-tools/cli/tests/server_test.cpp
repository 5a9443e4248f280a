// The server loop driven by hand-written protocol lines: framing, envelope
// checks and their order, the two protocol generations, tool calls on
// workers, cancellation and the end of input.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ilvo/mcp/lifecycle.h"
#include "ilvo/mcp/output.h"
#include "ilvo/mcp/protocol.h"
#include "ilvo/mcp/tools_list.h"
#include "server_harness.h"

namespace ilvo::mcp::test {
namespace {

constexpr std::string_view invalid_request_null =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})";
constexpr std::string_view missing_metadata_error =
    R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Missing MCP request metadata; modern clients must send protocolVersion and clientCapabilities, while legacy clients must initialize first","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]}},"id":)";

std::string call_line(std::string_view id, std::string_view name, std::string_view tag = "",
                      std::string_view extra_params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
                     std::string(name) + "\"";
  if (!tag.empty()) line += R"(,"arguments":{"tag":")" + std::string(tag) + "\"}";
  if (!extra_params.empty()) line += "," + std::string(extra_params);
  return line + "}}";
}

std::string echo_reply(std::string_view id, std::string_view tag, bool stateless = false) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"arguments":{"tag":")" + std::string(tag) +
         R"("},"stateless":)" + (stateless ? "true" : "false") + "}}";
}

TEST(ServerFraming, BlankAndCarriageReturnLinesGetNoReply) {
  ServerHarness server;
  server.send("\n\r\n\r\r\n\n\r\n");
  server.send(std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)") + std::string(stateless_meta) +
              "}}\r\r\n");
  server.send("\r");  // a last line without a line feed, empty once its carriage return is gone
  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// A stateless ping with id `id`, padded with spaces to exactly `size` bytes.
std::string padded_ping(int id, std::size_t size) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{)" +
                     std::string(stateless_meta) + "}}";
  line.resize(size, ' ');
  return line;
}

std::string ping_reply(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" + "\n"; }

TEST(ServerFraming, SixteenMiBLimitCountsTheLineFeed) {
  constexpr std::size_t limit = std::size_t{16} << 20;
  const std::string too_long =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"MCP message exceeds the 16 MiB limit"},"id":null})"
      "\n";
  struct Case {
    const char* what;
    std::size_t size;
    bool line_feed;
    std::string want;
  };
  const Case cases[] = {
      {"limit - 1 bytes and a line feed", limit - 1, true, ping_reply(1) + ping_reply(2)},
      {"limit bytes and a line feed", limit, true, too_long + ping_reply(2)},
      {"limit bytes, last line", limit, false, ping_reply(1)},
      {"limit + 1 bytes, last line", limit + 1, false, too_long},
      {"far over the limit", 3 * limit + 12345, true, too_long + ping_reply(2)},
  };
  for (const auto& c : cases) {
    ServerHarness server;
    std::string input = padded_ping(1, c.size);
    // The next line follows in the same write as the over-long one.
    if (c.line_feed) input += "\n" + padded_ping(2, 200) + "\n";
    server.send(input);
    EXPECT_TRUE(server.end_input()) << c.what;
    EXPECT_EQ(server.rest(), c.want) << c.what;
  }
}

TEST(ServerEnvelope, ChecksRunInOrderAndRepliesKeepTheirKeyOrder) {
  struct Case {
    std::string line;
    std::string reply;  // "" for none
  };
  const std::string stateless_params = "\"params\":{" + std::string(stateless_meta) + "}";
  const std::vector<Case> cases = {
      // Before any initialize.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::string(missing_metadata_error) + "1}"},
      {R"([])", std::string(invalid_request_null)},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::string(invalid_request_null)},
      {R"(7)", std::string(invalid_request_null)},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":1.5})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::string(invalid_request_null)},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":[1]})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":"a"})"},
      {R"({"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":2})"},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":3})"},
      {R"({"jsonrpc":"2.0","id":3,"method":["ping"]})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":3})"},
      // The version is checked before the id, the id before the method, the
      // method before the params.
      {R"({"jsonrpc":2,"id":1.5,"params":[]})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":1.5})"},
      {R"({"jsonrpc":"2.0","id":true,"params":[]})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":true})"},
      {R"({"jsonrpc":"2.0","id":4,"params":[]})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":4})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[]})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"params must be an object"},"id":4})"},
      // A notification is never answered, whatever its params hold.
      {R"({"jsonrpc":"2.0","params":[],"method":"notifications/cancelled"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       ""},
      // ...so that notification negotiated nothing.
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", std::string(missing_metadata_error) + "5}"},
      {R"(  {"jsonrpc":"2.0","id":6,"method":"ping",)" + stateless_params + "}  ",
       R"({"jsonrpc":"2.0","id":6,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})", std::string(missing_metadata_error) + "6}"},
      {R"({"jsonrpc":"2.0","id":7,"method":"server/discover",)" + stateless_params + "}",
       kit::json::to_compact(success_response(json("7"), discover_result("9.9.9")))},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list",)" + stateless_params + "}",
       kit::json::to_compact(success_response(json("7"), tools_list_result(true, "9.9.9")))},
      // A legacy session.
      {std::string(initialize_line),
       R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"Ilvo","title":"Ilvo","version":"9.9.9","description":"Browser capture and automation through Ilvo's embedded Chromium runtime","websiteUrl":"https://ilvo.example"},"instructions":"Use ilvo_read for bounded semantic reading and research. Use observations and refs for interaction, and request screenshots only when visual state matters. Reuse returned page and session IDs explicitly; all browser work runs through the installed Ilvo app."}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping"})", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":{"_meta":"x"}})", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"method":"server/discover"}},"id":9})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"Ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"method":"Ping"}},"id":10})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/list"})",
       kit::json::to_compact(success_response(json("11"), tools_list_result(false, "9.9.9")))},
      // Stateless metadata is checked even after an initialize.
      {R"({"jsonrpc":"2.0","id":12,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2025-06-18"}},"id":12})"},
  };
  ServerHarness server;
  std::string want;
  for (const auto& c : cases) {
    server.send_line(c.line);
    if (!c.reply.empty()) want += c.reply + "\n";
  }
  ASSERT_TRUE(server.end_input());
  const std::string got = server.rest();
  // Compared line by line so that a failure names the line.
  std::size_t g = 0, w = 0;
  while (g < got.size() || w < want.size()) {
    const auto ge = got.find('\n', g), we = want.find('\n', w);
    ASSERT_EQ(got.substr(g, ge - g), want.substr(w, we - w));
    g = ge == std::string::npos ? got.size() : ge + 1;
    w = we == std::string::npos ? want.size() : we + 1;
  }
  EXPECT_FALSE(server.exited->try_receive()) << "a notification started a tool call";
}

TEST(ServerEnvelope, LinesThatAreNotOneJsonValueAreParseErrors) {
  const std::string_view lines[] = {
      "not json",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}",
  };
  constexpr std::string_view prefix =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":{"detail":")";
  constexpr std::string_view suffix = R"("}},"id":null})";
  ServerHarness server;
  for (const auto line : lines) {
    server.send_line(line);
    const std::string reply = server.next_line();
    EXPECT_TRUE(reply.starts_with(prefix) && reply.ends_with(suffix) && reply.size() > prefix.size() + suffix.size())
        << line << " -> " << reply;
  }
  ASSERT_TRUE(server.end_input());
}

TEST(ServerToolCalls, ActiveIdsAreRefusedAndStringAndNumberIdsDiffer) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();

  server.send_line(call_line("1", "block", "a"));
  EXPECT_EQ(server.tools->started.receive(), "a");
  server.send_line(call_line("1", "echo", "again"));
  EXPECT_EQ(server.next_line(),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Request ID is already active"},"id":1})");
  server.send_line(call_line(R"("1")", "block", "b"));
  EXPECT_EQ(server.tools->started.receive(), "b");  // accepted while number 1 runs

  server.tools->release("a");
  EXPECT_EQ(server.next_line(), echo_reply("1", "a"));
  server.exited->receive();
  server.send_line(call_line("1", "echo", "reused"));  // free again once its worker ended
  EXPECT_EQ(server.next_line(), echo_reply("1", "reused"));
  server.tools->release("b");
  EXPECT_EQ(server.next_line(), echo_reply(R"("1")", "b"));

  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
}

// A client that sends its next call with the same id as soon as it has read
// the reply is never told that the id is still in use.
TEST(ServerToolCalls, AnIdIsFreeOnceItsReplyCanBeRead) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  for (int round = 0; round < 500; ++round) {
    const std::string tag = "r" + std::to_string(round);
    server.send_line(call_line("1", "echo", tag));
    ASSERT_EQ(server.next_line(), echo_reply("1", tag)) << "round " << round;
  }
  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
}

// Threads are kept for later calls, a few of them: a burst wider than that
// still runs at once, and later calls run on the threads that stayed.
TEST(ServerToolCalls, BurstsOfCallsRunTogetherAndLaterCallsStillRun) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  for (int round = 0; round < 2; ++round) {
    std::set<std::string> expected, replies;
    for (int i = 0; i < 7; ++i) {
      const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(i);
      server.send_line(call_line(std::to_string(10 * round + i), "block", tag));
      expected.insert(echo_reply(std::to_string(10 * round + i), tag));
    }
    for (int i = 0; i < 7; ++i) server.tools->started.receive();  // all seven at once
    for (int i = 0; i < 7; ++i) server.tools->release("r" + std::to_string(round) + "-" + std::to_string(i));
    for (int i = 0; i < 7; ++i) replies.insert(server.next_line());
    for (int i = 0; i < 7; ++i) server.exited->receive();
    EXPECT_EQ(replies, expected);
  }
  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
}

TEST(ServerToolCalls, CancelledCallWritesNothing) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  server.send_line(call_line("7", "block", "number"));
  server.send_line(call_line(R"("7")", "block", "string"));
  server.tools->started.receive();
  server.tools->started.receive();

  for (const auto request_id : {"7", "99", "7.0", "null", "{}"})
    server.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                     std::string(request_id) + "}}");
  server.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  // Lines are handled in order: once the ping is answered, so are the notifications.
  server.send_line(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  EXPECT_EQ(server.next_line(), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  server.tools->release("number");
  server.tools->release("string");
  server.exited->receive();
  server.exited->receive();
  server.send_line(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");

  EXPECT_EQ(server.next_line(), echo_reply(R"("7")", "string"));
  EXPECT_EQ(server.next_line(), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
}

TEST(ServerToolCalls, EndOfInputReturnsWithoutWaitingAndLaterRepliesAreDropped) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  server.send_line(call_line("1", "block", "slow"));
  server.tools->started.receive();

  // The worker cannot finish before it is released, so returning proves the
  // loop did not wait for it.
  ASSERT_TRUE(server.end_input());
  server.tools->release("slow");
  EXPECT_EQ(server.rest(), "");  // to the end of output: the worker has let go of it
  EXPECT_EQ(server.errors(), "");
}

// Past max_call_threads a call waits its turn: it starts when a running call
// ends, in the order the calls came; at the end of input the calls still
// waiting never start.
TEST(ServerToolCalls, CallsPastTheThreadBoundWaitTheirTurnInOrder) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  const std::size_t calls = max_call_threads + 3;
  for (std::size_t i = 0; i < calls; ++i)
    server.send_line(call_line(std::to_string(i), "block", "t" + std::to_string(i)));
  std::set<std::string> running, first;
  for (std::size_t i = 0; i < max_call_threads; ++i) {
    running.insert(*server.tools->started.receive());
    first.insert("t" + std::to_string(i));
  }
  EXPECT_EQ(running, first);
  server.tools->release("t5");
  EXPECT_EQ(server.next_line(), echo_reply("5", "t5"));
  EXPECT_EQ(server.tools->started.receive(), "t" + std::to_string(max_call_threads));

  ASSERT_TRUE(server.end_input());
  for (std::size_t i = 0; i <= max_call_threads; ++i)
    if (i != 5) server.tools->release("t" + std::to_string(i));
  EXPECT_EQ(server.rest(), "");  // every call that ran has let go of the output, replies cancelled
  EXPECT_EQ(server.tools->started.try_receive(), std::nullopt);
}

TEST(ServerToolCalls, DispatchErrorsGetTheIdAndFailedWorkersAreReported) {
  ServerHarness server;
  // A stateless call needs no initialize, and its worker learns its generation.
  server.send_line(call_line("1", "echo", "s", stateless_meta));
  EXPECT_EQ(server.next_line(), echo_reply("1", "s", true));
  server.send_line(initialize_line);
  server.next_line();

  server.send_line(call_line("2", "fail"));
  EXPECT_EQ(server.next_line(), R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"no such thing"},"id":2})");
  server.send_line(call_line("3", "throw"));
  server.exited->receive();
  server.exited->receive();
  server.exited->receive();
  server.send_line(call_line("3", "echo", "after"));  // the failed call released its id
  EXPECT_EQ(server.next_line(), echo_reply("3", "after"));

  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
  EXPECT_EQ(server.errors(), "ilvo MCP tool worker panicked\n");
}

// A reply line may be as long as MCP clients read and no longer: one byte
// past it, the call's reply is a failed result naming the line's size, and
// the session goes on.
TEST(ServerOutput, RepliesPastTheClientsLineLimitFailAlone) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  const std::size_t frame = echo_reply("1", "").size() + 1;
  for (const std::size_t bytes : {max_reply_line_bytes - 1, max_reply_line_bytes, max_reply_line_bytes + 1}) {
    SCOPED_TRACE(bytes);
    const std::string tag(bytes - frame, 'x');
    server.send_line(call_line("1", "echo", tag));
    const std::string line = server.next_line();
    server.exited->receive();
    if (bytes <= max_reply_line_bytes) {
      EXPECT_EQ(line.size() + 1, bytes);
      EXPECT_TRUE(line == echo_reply("1", tag));
      continue;
    }
    const std::string message = "Ilvo tool result of " + std::to_string(bytes) + " bytes exceeds the " +
                                std::to_string(max_reply_line_bytes) + "-byte limit of an MCP message";
    const std::string payload =
        R"({"status":"error","error":{"id":"MCP_RESULT_TOO_LARGE","message":")" + message + R"("}})";
    const std::string want = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" +
                             kit::json::to_compact(kit::json::Value(payload)) + R"(}],"structuredContent":)" + payload +
                             R"(,"isError":true}})";
    EXPECT_TRUE(line == want) << line.substr(0, 300);
  }
  server.send_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(server.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
}

// A call whose id alone is too long to go back in a line the clients read
// is refused under id null, whatever its result; the session goes on.
TEST(ServerOutput, ACallWhoseIdPassesTheLineLimitIsRefusedUnderIdNull) {
  ServerHarness server;
  server.send_line(initialize_line);
  server.next_line();
  const std::string id = "\"" + std::string(max_reply_line_bytes, 'i') + "\"";
  for (const std::size_t tag : {std::size_t{1}, max_reply_line_bytes / 2}) {
    SCOPED_TRACE(tag);
    server.send_line(call_line(id, "echo", std::string(tag, 'x')));
    const std::string line = server.next_line();
    server.exited->receive();
    EXPECT_TRUE(line == invalid_request_null) << line.substr(0, 300);
  }
  server.send_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(server.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(server.end_input());
  EXPECT_EQ(server.rest(), "");
}

TEST(ServerOutput, FailedWriteEndsTheLoopWithItsCause) {
  ServerHarness server;
  server.close_output();
  server.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const auto result = server.end_input();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not encode MCP response: Broken pipe");
}

}  // namespace
}  // namespace ilvo::mcp::test
