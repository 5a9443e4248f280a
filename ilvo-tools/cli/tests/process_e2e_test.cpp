// End to end with the official MCP TypeScript SDK: its stdio client starts
// the built ilvo-mcp, initializes, lists and checks the tools, and calls a
// set of them at once against the fake browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ilvo/client/client.h"
#include "ilvo/mcp/catalog.h"
#include "tool_session.h"

namespace ilvo::mcp::test {
namespace {

using kit::json::Value;

// The tests below script the fake browser's replies first, then have a Node process drive the
// built program through the SDK, and finally compare two records: what the SDK client received and
// what the browser was asked. `run_sdk` passes data through files under `root_`, the calls going
// in and one JSON value coming out. It returns a default `Value` when there is no output, so a
// test has to assert `is_object()` before it looks inside.
class ProcessSdkEndToEnd : public ToolSession {
 protected:
  // Runs the SDK session with `calls` (all at once, or one after another
  // when `in_order`); its output.
  Value run_sdk(const std::string& calls, bool in_order = false) {
    const std::string npm_dir = ILVO_NPM_DIR;
    if (!std::filesystem::exists(npm_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
      ADD_FAILURE() << "the MCP SDK is not installed under " << npm_dir << "; run scripts/setup";
      return Value();
    }
    // The stream is a temporary that closes at the end of this statement, so the calls are fully
    // on disk before the process below opens them.
    std::ofstream(root_ / "calls.json") << calls;
    // The script takes its arguments by position, with the optional `in-order` word last. `env`
    // finds `node` on the PATH.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "node",
                                     std::string(ILVO_MCP_TEST_DIR) + "/e2e/sdk_session.js",
                                     npm_dir,
                                     ILVO_MCP_EXE,
                                     (root_ / "out.json").string(),
                                     (root_ / "calls.json").string()};
    if (in_order) argv.push_back("in-order");
    const auto r = run_process(argv, {.env = env_});
    // A failed run doesn't return here: its error text is reported, and whatever output it left is
    // still read.
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(root_ / "out.json");
    std::stringstream text;
    text << in.rdbuf();
    // A missing file reads as empty text too, so both cases skip the parser.
    return text.str().empty() ? Value() : json(text.str());
  }
};

TEST_F(ProcessSdkEndToEnd, ListsChecksAndCallsTools) {
  const std::string session = kit::json::to_text(client::SessionData{});
  const std::string observation = kit::json::to_text(client::ObservationOperationData{});
  const std::string cap = R"({"status":"ok","request_id":"cap-1","event":"capture.finished","data":{"exit_code":0}})";
  // `/navigate/observe` is scripted once but serves two calls, the navigation and the reading. The
  // capture route is built by hand because it carries a header and a list of lines; its path is
  // given with the `/v1` prefix.
  script({
      route("GET", "/status", ok_envelope(kit::json::to_text(client::StatusReport{}))),
      route("POST", "/navigate/observe", ok_envelope(observation)),
      route("POST", "/sessions", ok_envelope(session)),
      route("GET", "/sessions/s1/trace", ok_envelope(R"({"events":[{"n":1}]})")),
      route("PUT", "/sessions/s1/network-capture", ok_envelope(R"({"enabled":true})")),
      Value(kit::json::Object{{"method", Value("POST")},
                              {"path", Value("/v1/captures")},
                              {"headers", json(R"({"X-Request-Id":"cap-1"})")},
                              {"lines", Value(kit::json::Array{Value(cap)})}}),
  });

  // Results are checked by position, so a call added in the middle shifts the indexes used below.
  // Call 6 combines a page with a session and call 7 names an unknown tool; neither may reach the
  // browser.
  const Value out = run_sdk(R"([
    {"name":"ilvo_status","arguments":{}},
    {"name":"ilvo_navigate","arguments":{"url":"https://e.com/","mode":"semantic"}},
    {"name":"ilvo_create_session","arguments":{"project_id":"p","lifetime":{"type":"indefinite"}}},
    {"name":"ilvo_session_trace","arguments":{"session_id":"s1"}},
    {"name":"ilvo_network_capture_configure","arguments":{"session_id":"s1","enabled":true}},
    {"name":"ilvo_capture","arguments":{"url":"https://e.com/"}},
    {"name":"ilvo_observe","arguments":{"page_id":"p1","session_id":"s1"}},
    {"name":"ilvo_nope","arguments":{}},
    {"name":"ilvo_read","arguments":{"url":"https://e.com/read","max_chars":600}}
  ])");
  ASSERT_TRUE(out.is_object());

  EXPECT_EQ(compact(out.find("server")->find("name")), R"("Ilvo")");
  std::vector<std::string> names;
  for (const Value& t : out.find("tools")->as_array()) names.push_back(t.as_string());
  std::vector<std::string> catalog;
  for (const Value& entry : mcp_tool_catalog()) catalog.push_back(entry.find("name")->as_string());
  // Vectors are compared, so the tools must arrive in catalog order, not just be the same set.
  EXPECT_EQ(names, catalog);
  EXPECT_EQ(compact(out.find("schemaProblems")), "[]");

  const auto& calls = out.find("calls")->as_array();
  // Stops the test here if a result is missing, since indexes 0 to 8 are used without further
  // checks.
  ASSERT_EQ(calls.size(), 9u);
  auto structured = [&](std::size_t i) { return compact(calls[i].find("result")->find("structuredContent")); };
  auto is_error = [&](std::size_t i) { return compact(calls[i].find("result")->find("isError")); };
  EXPECT_EQ(structured(0), ok_envelope(kit::json::to_text(client::StatusReport{})));
  EXPECT_EQ(structured(1), ok_envelope(observation));
  EXPECT_EQ(structured(2), ok_envelope(session));
  EXPECT_EQ(structured(3), ok_envelope(R"({"events":[{"n":1}]})"));
  EXPECT_EQ(structured(4), ok_envelope(R"({"enabled":true})"));
  // A capture is not passed on in the usual envelope: `request_id` and `exit_code` stand at the
  // top, and the event line is kept whole in `events`.
  EXPECT_EQ(structured(5), R"({"request_id":"cap-1","exit_code":0,"events":[)" + cap + "]}");
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(is_error(i), "false") << i;
  EXPECT_EQ(
      structured(6),
      R"({"status":"error","error":{"id":"INVALID_ARGUMENTS","message":"session_id and project_id cannot be combined with page_id"}})");
  EXPECT_EQ(is_error(6), "true");
  // An unknown tool comes back as a protocol error with no `result`, unlike the refused arguments
  // of call 6, which are a result with `isError` set.
  EXPECT_EQ(compact(calls[7].find("error")->find("code")), "-32602");
  EXPECT_NE(calls[7].find("error")->find("message")->as_string().find("Unknown tool: ilvo_nope"), std::string::npos);
  // The reading's Markdown is its text, and only there.
  const Value& read = *calls[8].find("result");
  EXPECT_EQ(compact(read.find("isError")), "false");
  EXPECT_EQ(read.find("structuredContent")->find("data")->find("markdown"), nullptr);
  EXPECT_EQ(compact(read.find("structuredContent")->find("data")->find("page")),
            R"({"id":"","session_id":"","url":""})");
  EXPECT_EQ(compact(read.find("content")->as_array()[0].find("type")), R"("text")");
  // The text item the SDK received is the structured value as JSON.
  EXPECT_EQ(calls[0].find("result")->find("content")->as_array()[0].find("text")->as_string(), structured(0));

  // What the browser received: one request per successful call, in any order.
  std::vector<std::string> seen;
  // The dash marks a request without a body, so it can't be mistaken for one with an empty body.
  for (const auto& r : tool_requests())
    seen.push_back(r.method + " " + r.path + "?" + r.query + " " + r.body.value_or("-"));
  // The calls run at once, so arrival order varies. The expected list must itself be kept in
  // sorted order.
  std::sort(seen.begin(), seen.end());
  // Seven requests for nine calls. The trace call gave no limit, yet `limit=200` is sent; the
  // reading's `max_chars` is not.
  const std::vector<std::string> want = {
      "GET /v1/sessions/s1/trace?limit=200 -",
      "GET /v1/status? -",
      R"(POST /v1/captures? {"url":"https://e.com/"})",
      R"(POST /v1/navigate/observe? {"url":"https://e.com/","mode":"semantic"})",
      // The reading observes semantically; its budgets shape the Markdown here.
      R"(POST /v1/navigate/observe? {"url":"https://e.com/read","mode":"semantic"})",
      R"(POST /v1/sessions? {"project_id":"p","lifetime":{"type":"indefinite"}})",
      R"(PUT /v1/sessions/s1/network-capture? {"enabled":true})",
  };
  EXPECT_EQ(seen, want);
}

// A browser reply too long for one line the SDK reads (its text and its
// structured form together pass 10 MiB) fails that call alone, with its
// size named; the next calls on the same connection are answered, one just
// under the bound whole.
TEST_F(ProcessSdkEndToEnd, AResultPastTheClientsLineLimitFailsAloneAndTheSessionGoesOn) {
  // The note counts twice, once as text and once as structured data. 5,600,000 gives about 11.2
  // million bytes, past the limit of 10,420,224; 5,200,000 gives about 10.4 million, leaving some
  // 20,000 for everything else.
  const auto trace = [](std::size_t note) { return R"({"events":[{"note":")" + std::string(note, 'n') + R"("}]})"; };
  script({
      route("GET", "/sessions/big/trace", ok_envelope(trace(5'600'000))),
      route("GET", "/status", ok_envelope(kit::json::to_text(client::StatusReport{}))),
      route("GET", "/sessions/under/trace", ok_envelope(trace(5'200'000))),
  });
  // Run one after another, so the two later calls prove the connection outlived the failed one.
  const Value out = run_sdk(R"([
    {"name":"ilvo_session_trace","arguments":{"session_id":"big"}},
    {"name":"ilvo_status","arguments":{}},
    {"name":"ilvo_session_trace","arguments":{"session_id":"under"}}
  ])",
                            true);
  ASSERT_TRUE(out.is_object());
  const auto& calls = out.find("calls")->as_array();
  ASSERT_EQ(calls.size(), 3u);
  const Value* big = calls[0].find("result");
  ASSERT_NE(big, nullptr) << compact(&calls[0]);
  EXPECT_EQ(compact(big->find("isError")), "true");
  const Value& error = *big->find("structuredContent")->find("error");
  EXPECT_EQ(compact(error.find("id")), R"("MCP_RESULT_TOO_LARGE")");
  const std::string& message = error.find("message")->as_string();
  // Only the leading digits are pinned, so small changes to the envelope don't break the test.
  EXPECT_TRUE(message.starts_with("Ilvo tool result of 11")) << message;
  EXPECT_TRUE(message.ends_with(" bytes exceeds the 10420224-byte limit of an MCP message")) << message;
  const Value* status = calls[1].find("result");
  ASSERT_NE(status, nullptr) << compact(&calls[1]);
  EXPECT_EQ(compact(status->find("structuredContent")), ok_envelope(kit::json::to_text(client::StatusReport{})));
  const Value* under = calls[2].find("result");
  ASSERT_NE(under, nullptr) << compact(&calls[2]).substr(0, 300);
  EXPECT_EQ(compact(under->find("isError")), "false");
  // Compared inside `EXPECT_TRUE` so that a mismatch doesn't print two strings of over five
  // million characters.
  EXPECT_TRUE(compact(under->find("structuredContent")) == ok_envelope(trace(5'200'000)));
}

}  // namespace
}  // namespace ilvo::mcp::test
