// The built `ilvo-mcp` as a client starts it: its command line, a short
// session, and the end it comes to when its output is closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ilvo/mcp/command_line.h"
#include "ilvo/mcp/output.h"
#include "peers/fake_browser.h"
#include "server_harness.h"
#include "test_support/run_process.h"

namespace ilvo::mcp::test {

using test_support::ProcessOptions;
using test_support::ProcessOutcome;
using test_support::run_process;
namespace {

const std::string usage =
    "Ilvo MCP adapter \xE2\x80\x94 stdio bridge to the local Ilvo API\n"
    "\n"
    "Usage:\n"
    "  ilvo-mcp\n"
    "  ilvo-mcp --help\n"
    "  ilvo-mcp --version\n"
    "  ilvo-mcp --api-contract\n"
    "\n"
    "The adapter reads newline-delimited MCP JSON-RPC from stdin and writes protocol\n"
    "responses to stdout. Startup and discovery do not launch Ilvo.app; validated\n"
    "operational tools start it lazily when its local agent is unavailable.\n";

TEST(ProcessCommandLine, AnswersAndUsageErrors) {
  const std::string usage_error = "ilvo-mcp accepts no arguments; run `ilvo-mcp --help`\n";
  const std::string not_utf8 = "arguments must be valid UTF-8\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"--version"}, "ilvo-mcp 0.1.180\n", "", 0},
      {{"--api-contract"}, "ilvo-project-sessions-v1\n", "", 0},
      {{"-v"}, "", usage_error, 1},
      {{"help"}, "", usage_error, 1},
      {{"--HELP"}, "", usage_error, 1},
      {{"--help=1"}, "", usage_error, 1},
      {{""}, "", usage_error, 1},
      {{"--version", "x"}, "", usage_error, 1},
      {{"--help", "--version"}, "", usage_error, 1},
      // Any argument that is not UTF-8 stops everything, wherever it is.
      {{"\xff"}, "", not_utf8, 1},
      {{"--help", "a\xc3"}, "", not_utf8, 1},
      {{"\xed\xa0\x80", "--help"}, "", not_utf8, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ILVO_MCP_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_process(argv);
    std::string what;
    for (const auto& a : c.args) what += "[" + a + "]";
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.status) << what;
  }
}

TEST(ProcessServe, SessionNeverTouchesTheBrowserAndEndsWithItsInput) {
  peers::FakeBrowser browser;
  const std::string input = std::string(initialize_line) + "\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                            "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{)" +
                            std::string(stateless_meta) + "}}\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const auto r =
      run_process({ILVO_MCP_EXE}, {.input = input, .env = {{"ILVO_AGENT_PORT", std::to_string(browser.port())}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18")"));
  EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"ilvo_status")"));
  EXPECT_TRUE(lines[2].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete")"));
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_TRUE(browser.requests().empty());

  // Standard input closed at once: nothing written, status 0.
  const auto quiet = run_process({ILVO_MCP_EXE});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// A notification gets no reply, also when its params are not an object;
// the requests around it are answered in order.
TEST(ProcessServe, NotificationsAreNeverAnswered) {
  const std::string_view notifications[] = {
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":5})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[]})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":null})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"1"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[{"requestId":1}]})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":true})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[]}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":7})",
  };
  std::string input = std::string(initialize_line) + "\n";
  std::string want;
  int id = 1;
  for (const auto line : notifications) {
    input +=
        std::string(line) + "\n" + R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
    want += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"result":{}})" + "\n";
  }
  const auto r = run_process({ILVO_MCP_EXE}, {.input = input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion")")) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), want);
}

// A numeric id that is no 64-bit integer is refused and goes back as its
// own text: a double would turn 18446744073709551616 into 1.8446744073709552e19
// and 1.50 into 1.5. Integers at the 64-bit edges are ids and go back exact.
TEST(ProcessServe, IdsGoBackAsReceived) {
  const std::string refused = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":)";
  struct Case {
    std::string line, reply;
  };
  std::vector<Case> cases;
  const char* const not_ids[] = {
      "18446744073709551616",
      "123456789012345678901234567890",
      "-9223372036854775809",
      "-123456789012345678901234567890",
      "-0",
      "1.50",
      "1E+2",
      "-0.0",
      "1e-400",
      "0.1000000000000000055511151231257827",
      // Past the double range: valid JSON all the same.
      "1E400",
      "-1e400",
      "1e99999999999",
  };
  for (const std::string id : not_ids) {
    // Refused for the id, and for the version checked before it.
    cases.push_back({R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", refused + id + "}"});
    cases.push_back({R"({"jsonrpc":"1.0","method":"ping","id":)" + id + "}", refused + id + "}"});
  }
  // Where the text stands: the last of a repeated key, a key spelt with an
  // escape, white space around it, an `id` nested in other members.
  cases.push_back({R"({"id":7,"jsonrpc":"2.0","id":1.50,"method":"ping"})", refused + "1.50}"});
  cases.push_back({R"({"id":1.50,"jsonrpc":"2.0","id":true,"method":"ping"})", refused + "true}"});
  cases.push_back({R"({"\u0069d":2.50,"jsonrpc":"2.0","method":"ping"})", refused + "2.50}"});
  cases.push_back({"{ \"jsonrpc\":\"2.0\" , \"id\" :\t 3.50 \t, \"method\":\"ping\" }", refused + "3.50}"});
  cases.push_back({R"({"params":{"id":5,"x":[{"id":6}]},"ids":"id","jsonrpc":"2.0","id":4.50,"method":"ping"})",
                   refused + "4.50}"});
  // Such a number elsewhere in a request leaves it a request like any other.
  cases.push_back(
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"x":1e400}})", R"({"jsonrpc":"2.0","id":5,"result":{}})"});
  cases.push_back(
      {R"({"jsonrpc":"2.0","id":6,"method":"nope","params":{"x":[-1E400]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":{"method":"nope"}},"id":6})"});
  for (const std::string id : {"18446744073709551615", "-9223372036854775808", "9223372036854775808", "0"})
    cases.push_back({R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})",
                     R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"});

  std::string input = std::string(initialize_line) + "\n";
  std::string want;
  for (const auto& c : cases) {
    input += c.line + "\n";
    want += c.reply + "\n";
  }
  const auto r = run_process({ILVO_MCP_EXE}, {.input = input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string got = r.out.substr(r.out.find('\n') + 1);
  std::size_t g = 0, w = 0;
  for (const auto& c : cases) {
    const auto ge = got.find('\n', g), we = want.find('\n', w);
    ASSERT_NE(ge, std::string::npos) << "no reply to " << c.line;
    EXPECT_EQ(got.substr(g, ge - g), want.substr(w, we - w)) << c.line;
    g = ge + 1;
    w = we + 1;
  }
  EXPECT_EQ(got.size(), g) << got;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What a request sends back (an unknown method's name, a refused version,
// its id) may make its answer longer than a line MCP clients read: such an
// answer goes without its echo, or, when the id itself is too long to send
// back, as a refusal under id null. No line passes the bound and the session
// goes on.
TEST(ProcessServe, AnswersThatWouldPassTheClientsLineLimitStayWithinIt) {
  const std::string big(max_reply_line_bytes, 'm');
  const std::string digits(max_reply_line_bytes, '7');
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/clientCapabilities":{},)"
                           R"("io.modelcontextprotocol/protocolVersion":)";
  const std::string no_id = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})";
  struct Case {
    std::string line, reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":")" + big + R"("})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{)" + meta + "\"" + big + R"("}}})",
       R"({"jsonrpc":"2.0","error":{"code":-32022,"message":"Unsupported protocol version"},"id":2})"},
      // Counted in bytes: half as many two-byte characters.
      {R"({"jsonrpc":"2.0","id":3,"method":")" + repeated("\xC3\xA9", max_reply_line_bytes / 2) + R"("})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})"},
      {R"({"jsonrpc":"2.0","id":")" + big + R"(","method":"ping"})", no_id},
      {R"({"jsonrpc":"2.0","id":")" + big + R"(","method":"nope"})", no_id},
      {R"({"jsonrpc":"2.0","id":)" + digits + R"(,"method":"ping"})", no_id},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const auto r = run_process({ILVO_MCP_EXE}, {.input = std::string(initialize_line) + "\n" + c.line + "\n" +
                                                         R"({"jsonrpc":"2.0","id":9,"method":"ping"})" + "\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string got = r.out.substr(r.out.find('\n') + 1);
    const auto end = got.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 1, max_reply_line_bytes);
    EXPECT_TRUE(got.substr(0, end) == c.reply) << got.substr(0, 200);
    EXPECT_EQ(got.substr(end + 1), R"({"jsonrpc":"2.0","id":9,"result":{}})"
                                   "\n");
  }
}

TEST(ProcessServe, ClosedOutputEndsWithStatusOneNotASignal) {
  const auto r =
      run_process({ILVO_MCP_EXE}, {.input = std::string(initialize_line) + "\n", .close_output_first = true});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not encode MCP response: Broken pipe\n");
}

}  // namespace
}  // namespace ilvo::mcp::test
