// The built program driven as a user would: arguments, environment and
// standard input in, status and both streams out; the fake browser for the
// status and the provider registry, secret-tool as the independent writer of
// stored keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host_process.h"
#include "ilvo/host/registry.h"
#include "kit/text/one_line.h"
#include "kit/uuid/uuid.h"
#include "peers/fake_browser.h"
#include "provider_replies.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"
#include "test_support/scoped_env.h"
#include "test_support/second_loopback.h"

namespace {

using test_support::ProcessOptions;
using test_support::run_process;

// A file that cannot be opened gives an empty string rather than an error, so callers must check
// for that. Binary mode keeps the bytes as they are.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port nothing listens on: bound once, then closed.
const std::map<std::string, std::string> unreachable = {{"ILVO_AGENT_PORT", "9"}};

// Runs the built program to its end and returns its status, signal and both streams; tests that
// need standard input to stay open spawn the child themselves.
test_support::ProcessOutcome host(const std::vector<std::string>& args, ProcessOptions options = {}) {
  return ilvo::host::test::host_program(args, std::move(options));
}

TEST(ProcessHostCommandLine, UsageVersionAndCommandWords) {
  const std::string usage = file_text(ILVO_HOST_TEST_DATA_DIR "/usage.txt");
  // Without this, a missing data file would show up only as puzzling differences in the rows that
  // expect the usage text.
  ASSERT_FALSE(usage.empty());
  // Usage goes to standard output in both cases, but only an explicit `--help` counts as success;
  // a bare call ends with 64. `--help` and `-V` win over whatever follows them. `evaluate` reports
  // its error as a JSON line on standard output, with status 1 instead of 64.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 64, usage, ""},
      {{"--help", "run", "--bogus"}, 0, usage, ""},
      {{"-V", "tools"}, 0, "ilvo-ai-host 0.0.1\n", ""},
      {{"tools", "x"}, 64, "", "unknown command; run `ilvo-ai-host --help`\n"},
      {{"--verbose"}, 64, "", "unknown command; run `ilvo-ai-host --help`\n"},
      {{"run", "\xff"}, 64, "", "arguments must be valid UTF-8\n"},
      {{"evaluate"}, 1, "{\"type\":\"error\",\"message\":\"Missing decision request.\"}\n", ""},
  };
  for (const auto& c : cases) {
    const auto o = host(c.args);
    // The first row has no arguments, so args[0] may not be read for it.
    EXPECT_EQ(o.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(o.out, c.out);
    // Standard error also holds the input-budget lines.
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    // No raw escape byte may reach the terminal, whatever else standard error holds.
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  }
}

TEST(ProcessHostCommandLine, ClosedStandardOutputEndsWithStatusOne) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"models", "--provider", "gemini"}}) {
    const auto o = host(args, {.close_output_first = true});
    // The failed write has to become an exit status. A program killed by a signal, such as
    // SIGPIPE, would show that signal here.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1);
  }
}

TEST(ProcessHostCommandLine, OptionErrorsKeyLinesAndEnvironment) {
  // One text for two conflicts: a stored connection together with a base URL from the environment,
  // and together with a key line. The second row uses `--profile` and gets the message that names
  // `--connection`.
  const std::string combination =
      "--connection uses Brask provider storage and cannot be combined with legacy provider configuration\n";
  // Several rows hold more than one problem and pin which is reported first: a bad environment
  // value before an unknown option, an empty key line before the provider is looked at. A lone
  // carriage return counts as an empty key line, and 129 is the first turn count above the limit.
  // Status 64 stands for wrong usage or configuration, 1 for a command that was understood but
  // failed.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {"key flag twice",
       {"run", "--api-key-stdin", "x", "--api-key-stdin"},
       {},
       "k\n",
       64,
       "",
       "--api-key-stdin may be supplied only once\n"},
      {"carriage return alone",
       {"models", "--provider", "qeth", "--api-key-stdin"},
       {},
       "\r",
       64,
       "",
       "--api-key-stdin requires a non-empty first line on stdin\n"},
      {"no input at all",
       {"probe-model", "--api-key-stdin"},
       {},
       "",
       64,
       "",
       "--api-key-stdin requires a non-empty first line on stdin\n"},
      {"flag after the separator in chat",
       {"chat", "--", "--api-key-stdin"},
       {},
       "k\n",
       64,
       "",
       "chat does not accept a prompt argument\n"},
      {"turn limit",
       {"run", "--provider", "ollama", "--model", "m", "--max-turns", "129", "go"},
       {},
       "",
       64,
       "",
       "max turns must be an integer from 1 through 128\n"},
      {"environment errors before options",
       {"run", "--bogus"},
       {{"ILVO_AI_SPEED", "fast"}},
       "",
       64,
       "",
       "speed must be one of standard, priority, or flex\n"},
      {"connection and environment base URL",
       {"run", "--connection", "Work", "go"},
       {{"ILVO_AI_BASE_URL", "http://127.0.0.1:1/v1"}},
       "",
       64,
       "",
       combination},
      {"connection and a key line",
       {"probe-model", "--api-key-stdin", "--profile", "Work"},
       {},
       "  spaced key  \n",
       64,
       "",
       combination},
      {"a missing key gives the JSON answer",
       {"models", "--provider", "anthropic"},
       {},
       "",
       1,
       "{\"provider\":\"anthropic\",\"credential\":{\"required\":true,\"available\":false},\"models\":[],"
       "\"error\":\"Enter an API key, then refresh.\"}\n",
       ""},
      {"a non-UTF-8 environment value is absent",
       {"models"},
       {{"ILVO_AI_PROVIDER", "\xff"}},
       "",
       1,
       "{\"provider\":\"openai\",\"credential\":{\"required\":true,\"available\":false},\"models\":[],"
       "\"error\":\"Enter an API key, then refresh.\"}\n",
       ""},
      {"models option error", {"models", "--model", "x"}, {}, "", 64, "", "unknown models option: --model\n"},
      {"chat without a registry",
       {"chat", "--global", "--provider", "ollama", "--model", "m"},
       {{"ILVO_MODELS_KEYCHAIN_SERVICE", "svc"}},
       "",
       64,
       "",
       "Could not load Brask decision providers: Could not load Models from Ilvo: "},
      {"ad-hoc run resolves, then the browser is not there",
       {"run", "--provider", "ollama", "--model", "m", "go"},
       {},
       "",
       1,
       "",
       "Ilvo is not ready: Ilvo RPC v1 request failed: "},
  };
  for (const auto& c : cases) {
    const auto o = host(c.args, {.input = c.input, .env = c.env});
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    // An expected text without its line feed is the start of the line.
    const bool exact = c.err.empty() || c.err.ends_with("\n");
    // The conditional binds more loosely than &&, so the second arm asks for both the prefix and a
    // closing line feed. An empty expected text takes the exact arm and demands that standard
    // error is empty.
    EXPECT_TRUE(exact ? o.err == c.err : o.err.starts_with(c.err) && o.err.ends_with("\n")) << c.name << ": " << o.err;
  }
}

TEST(ProcessHostCommandLine, KeyLineIsReadWithoutWaitingForTheEndOfInput) {
  // Standard input stays open after the key line, as a parent that goes on
  // to send chat lines keeps it: the command must go on at once.
  auto child = kit::sys::Child::spawn(
      {ILVO_AI_HOST_EXE, "chat", "--global", "--api-key-stdin", "--provider", "openai", "--model", "m"},
      {.in = kit::sys::Stdio::pipe,
       .out = kit::sys::Stdio::pipe,
       .err = kit::sys::Stdio::pipe,
       .env_set = {{"ILVO_AGENT_PORT", "9"}, {"ILVO_MODELS_KEYCHAIN_SERVICE", "svc"}},
       .env_unset = {"ILVO_AI_PROVIDER", "ILVO_AI_MODEL", "ILVO_AI_BASE_URL", "ILVO_AI_MAX_TURNS", "ILVO_AI_EFFORT",
                     "ILVO_AI_SPEED", "ILVO_SESSION_ID"}});
  ASSERT_TRUE(child) << child.error().message;
  // The line feed ends the key; the pipe is deliberately not closed afterwards.
  ASSERT_TRUE(child->write_stdin("sk-open\n"));
  auto ended = child->wait_for(test_support::kEventualDeadline);
  // Two levels: the wait itself must work, and the child must have ended before the deadline. A
  // child still blocked on its input fails the second.
  ASSERT_TRUE(ended && *ended) << "still waiting for input";
  // The 64 comes from the registry load, a step after the key line, so it shows that the key was
  // read and the command went on.
  EXPECT_EQ((*ended)->code, 64);
  std::string err;
  // Reading after the child has ended works because the pipe keeps what was written to it.
  const auto line = kit::sys::read_line(child->stderr_fd(), err, test_support::hang_deadline());
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->starts_with("Could not load Brask decision providers: Could not load Models from Ilvo: "))
      << **line;
}

// A key line without end is refused once it passes 1 MiB, at once and while
// the input stays open: the program neither waits for the end of input nor
// holds the whole stream.
TEST(ProcessHostCommandLine, AnOverlongKeyLineIsRefusedWithoutWaitingForTheEnd) {
  auto child = kit::sys::Child::spawn(
      {ILVO_AI_HOST_EXE, "run", "--api-key-stdin", "--provider", "openai", "--model", "m", "go"},
      {.in = kit::sys::Stdio::pipe,
       .out = kit::sys::Stdio::pipe,
       .err = kit::sys::Stdio::pipe,
       .env_set = {{"ILVO_AGENT_PORT", "9"}},
       .env_unset = {"ILVO_AI_PROVIDER", "ILVO_AI_MODEL", "ILVO_AI_BASE_URL", "ILVO_AI_MAX_TURNS", "ILVO_AI_EFFORT",
                     "ILVO_AI_SPEED", "ILVO_SESSION_ID", "ILVO_MODELS_KEYCHAIN_SERVICE"}});
  ASSERT_TRUE(child) << child.error().message;
  // 1048577 bytes, one more than the limit, with no line feed. That is more than a Linux pipe
  // holds by default, so the child must be reading steadily for the limit to be reached at all.
  ASSERT_TRUE(child->write_stdin(std::string((1u << 20) + 1, 'k')));
  auto ended = child->wait_for(test_support::kEventualDeadline);
  ASSERT_TRUE(ended && *ended) << "still reading the key line";
  EXPECT_EQ((*ended)->code, 64);
  std::string err;
  const auto line = kit::sys::read_line(child->stderr_fd(), err, test_support::hang_deadline());
  ASSERT_TRUE(line && *line);
  // read_line hands back the line without its line feed, so the expected text has none.
  EXPECT_EQ(**line, "could not read API key from stdin: the line is longer than 1048576 bytes");
}

// Gives each test its own fake browser. A test scripts the browser's reply with serve(), then
// starts the program with env(), which points it at the fake's port.
class ProcessHostBrowser : public ::testing::Test {
 protected:
  peers::FakeBrowser fake;

  // Returns a new map on each call, so a test may add variables to its copy without touching later
  // runs.
  std::map<std::string, std::string> env() const { return {{"ILVO_AGENT_PORT", std::to_string(fake.port())}}; }

  // Answers GET /v1 plus the path with the data wrapped in the browser's reply envelope. Both
  // arguments are pasted in unescaped, so the data must already be valid JSON. Tests that loop
  // serve the same path again with new data and rely on the latest reply being the one sent.
  void serve(const std::string& path, const std::string& data, int delay_ms = 0) {
    kit::json::Value route;
    kit::json::Error error;
    // The envelope passes through to_text as a string, so it travels as an escaped JSON string and
    // the body goes out as exactly that text. The data [] gives a body ending in "data":[]}. A
    // failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(kit::json::parse(
        R"({"method":"GET","path":"/v1)" + path + R"(","headers":{"X-Request-Id":"r1"},"delay_ms":)" +
            std::to_string(delay_ms) + R"(,"body":)" +
            kit::json::to_text(std::string(R"({"status":"ok","request_id":"r1","data":)" + data + "}")) + "}",
        route, error))
        << error.to_string();
    fake.script(kit::json::Value(kit::json::Array{route}));
  }
};

TEST_F(ProcessHostBrowser, CheckIlvo) {
  const std::string check =
      R"({"id":"c1","name":"Chromium","kind":"process","running":true,"status":"ok","detail":"","pids":[4]})";
  // Only the exact lower-case `ok` gives status 0. The report is printed whatever the status, so a
  // caller can still read why the check failed.
  const struct {
    std::string overall;
    std::string checks;
    int status;
  } cases[] = {{"ok", "[" + check + "]", 0}, {"degraded", "[]", 1}, {"OK", "[]", 1}};
  for (const auto& c : cases) {
    serve("/status", R"({"overall_status":")" + c.overall +
                         R"(","running_count":1,"total_count":1,"build":null,"checks":)" + c.checks + "}");
    const auto o = host({"check-ilvo"}, {.env = env()});
    EXPECT_EQ(o.status, c.status) << c.overall;
    EXPECT_TRUE(o.out.starts_with("{\n  \"request_id\": \"r1\",\n  \"overall_status\": \"" + c.overall + "\",\n"))
        << o.out;
    // The browser sends a null build, and the report leaves that key out.
    EXPECT_EQ(o.out.find("build"), std::string::npos);
  }
  // The last scripted route answers again here, so a reply is not used up by one request.
  EXPECT_EQ(host({"check-ilvo"}, {.env = env()}).out.substr(0, 1), "{");
  // With no browser there is no report: standard output stays empty and the reason goes to
  // standard error.
  const auto down = host({"check-ilvo"}, {.env = unreachable});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("Ilvo RPC v1 request failed: ")) << down.err;
}

// The browser's check texts with C1 controls (U+009B is a one-character
// CSI), DEL and Unicode line separators: the terminal gets none of them raw,
// and a JSON reader reads back what the browser sent.
TEST_F(ProcessHostBrowser, CheckIlvoWritesNoControlOfTheBrowsersRaw) {
  kit::json::Object check{{"id", "c1"},
                          {"name", "Chromium\u009b2J\u0085x"},
                          {"kind", "process"},
                          {"running", true},
                          {"status", "ok\x7f"},
                          {"detail", "\u0090q\u009d0;title\a\u2028\u2029\x1b[31m"},
                          {"pids", kit::json::Array{}}};
  kit::json::Object report{{"overall_status", "ok"},
                           {"running_count", 1},
                           {"total_count", 1},
                           {"build", kit::json::Value()},
                           {"checks", kit::json::Array{kit::json::Value(check)}}};
  // The reply must be correct JSON despite the controls in it, so it is built from values and
  // serialised, not written by hand.
  serve("/status", kit::json::to_compact(kit::json::Value(report)));
  const auto o = host({"check-ilvo"}, {.env = env()});
  EXPECT_EQ(o.status, 0) << o.err;
  for (std::size_t i = 0; i < o.out.size(); ++i) {
    const auto b = static_cast<unsigned char>(o.out[i]);
    // Line feeds from the indented layout are the only bytes below 0x20 allowed, and DEL is not.
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << i << ": " << o.out;
    // UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F, so U+009B is C2 9B. C2 is never a
    // continuation byte, so it cannot match in the middle of another character. From C2 A0 on the
    // characters are printable or spaces and are allowed.
    EXPECT_FALSE(b == 0xC2 && i + 1 < o.out.size() && static_cast<unsigned char>(o.out[i + 1]) < 0xA0) << o.out;
    // Covers the separators the byte checks miss: U+2028 is E2 80 A8, with no byte below 0x20. A
    // line may break only at a real line feed.
    EXPECT_EQ(kit::text::line_boundary_length(o.out, i) != 0, b == '\n') << i << ": " << o.out;
  }
  const auto read = kit::json::from_text<kit::json::Value>(o.out);
  ASSERT_TRUE(read.has_value()) << o.out;
  // Escaping must not lose anything: once parsed, the checks equal the ones sent, controls
  // included.
  EXPECT_EQ(kit::json::to_compact(*read->find("checks")),
            kit::json::to_compact(kit::json::Value(kit::json::Array{kit::json::Value(check)})));
}

// The whole `run` command: readiness from this fake, one model turn from the
// fake provider, and only the answer on standard output.
TEST_F(ProcessHostBrowser, RunPrintsTheAnswer) {
  // The same fake server class, started with the provider's script, so the browser and the
  // provider listen on separate ports.
  peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
  provider.script(
      kit::json::Value(kit::json::Array{ilvo::host::test::provider_route(ilvo::host::test::text_reply("4"))}));
  serve("/status", R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})");
  const auto o = host({"run", "--provider", "openai-compatible", "--base-url", provider.base_url(), "--model", "m",
                       "What", "is", "2+2?"},
                      {.env = env()});
  EXPECT_EQ(o.status, 0) << o.err;
  // The program adds the final line feed; the model's reply is only the digit.
  EXPECT_EQ(o.out, "4\n");
  const auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The three prompt words arrive as separate arguments and must reach the provider joined by
  // single spaces.
  EXPECT_NE(sent[0].body.value_or("").find("What is 2+2?"), std::string::npos);
}

// What the provider says reaches the terminal with its control characters
// escaped: a finish reason that would retitle and clear the screen in the
// error line, and the same sequence inside the answer, whose lines stay.
TEST_F(ProcessHostBrowser, RunEscapesProviderControlsOnTheTerminal) {
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
  // Each control becomes its hex code point in braces without leading zeros: ESC is 1b and BEL is
  // 7. The printable rest of the sequence stays and is then harmless text.
  const std::string shown = "\\u{1b}]0;owned\\u{7}\\u{1b}[2J";
  // A server-sent event stream: one data line with the chunk, a blank line that ends the event,
  // then the closing DONE event.
  const std::string stopped =
      "data: " +
      kit::json::to_text(kit::json::Value(kit::json::Object{
          {"choices", kit::json::Array{kit::json::Object{{"delta", kit::json::Object{{"content", "partial"}}},
                                                         {"finish_reason", hostile}}}}})) +
      "\n\ndata: [DONE]\n\n";
  const struct {
    std::string reply;
    int status;
    std::string out, err;
  } cases[] = {
      {stopped, 1, "", "The agent run failed: The provider stopped before completing the turn (" + shown + ").\n"},
      {ilvo::host::test::text_reply("line 1\n" + hostile + "\tline 2\rline 3"), 0,
       "line 1\n" + shown + "\tline 2\\rline 3\n", ""},
  };
  for (const auto& c : cases) {
    // A new provider for each row, so a reply scripted for one cannot answer the next.
    peers::FakeBrowser provider{FAKE_PROVIDER_SCRIPT};
    provider.script(kit::json::Value(kit::json::Array{ilvo::host::test::provider_route(c.reply)}));
    serve("/status", R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})");
    const auto o =
        host({"run", "--provider", "openai-compatible", "--base-url", provider.base_url(), "--model", "m", "hi"},
             {.env = env()});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    // Standard error also holds the input-budget lines.
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  }
}

// A 1 TiB stack size for new threads within 64 GiB of address space makes
// every thread start fail as it would for want of memory (whatever the
// overcommit setting): the run reports the runtime, not an internal error.
TEST_F(ProcessHostBrowser, AThreadThatCannotStartIsReported) {
  serve("/status", R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})");
  ProcessOptions options{.env = env()};
  // This run bypasses the host() helper, so variables from the caller's shell that could change
  // the provider setup are removed here.
  options.env_unset = {"ILVO_AI_PROVIDER", "ILVO_AI_MODEL", "ILVO_AI_BASE_URL", "ILVO_SESSION_ID"};
  // The limits are 2^40 bytes of stack and 64 x 2^30 bytes of address space. glibc takes the
  // default stack size of new threads from the stack limit, so reserving one cannot succeed and
  // thread creation fails with EAGAIN. prlimit sets both and then executes the program, which
  // inherits them.
  const auto o =
      run_process({"prlimit", "--stack=1099511627776", "--as=68719476736", "--", ILVO_AI_HOST_EXE, "run", "--provider",
                   "openai-compatible", "--base-url", "http://127.0.0.1:9/v1", "--model", "m", "hi"},
                  options);
  EXPECT_EQ(o.status, 1) << o.err;
  // The whole of standard error is compared; "Resource temporarily unavailable" is the system's
  // text for EAGAIN.
  EXPECT_EQ(o.err, "Could not start the AI runtime: Resource temporarily unavailable\n");
}

// Base URLs that libcurl reads as another host than the endpoint check did:
// no request path that carries the key (a model turn, the Anthropic metadata
// request, the model listing, the model probe) reaches 127.0.0.2 under any of
// them. Each ends with its own message, so a run that fails early for some
// other reason cannot pass.
TEST_F(ProcessHostBrowser, NoRequestReachesAHostTheEndpointCheckDidNotSee) {
  serve("/status", R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})");
  test_support::SecondLoopbackListener decoy;
  // If the decoy could not listen, no connection could ever be seen and the test would pass
  // without proving anything.
  ASSERT_TRUE(decoy.bound());
  // Port 9 of 127.0.0.1 refuses: a text the check accepts ends at once.
  const std::string refused = "Could not connect to the provider";
  const std::string plain = "Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment.";
  const std::string invalid = "Enter a valid endpoint URL";
  // Keyed by the name of each URL form, so a form added to the shared list needs a message here.
  // The two backslash forms pass the check and must then fail at the host the check saw; the
  // others are turned down as endpoints.
  const std::map<std::string, std::string> expected = {
      {"backslash before @", refused},
      {"backslash before @ over https", refused},
      {"tab inside the host", plain},
      {"line feed inside the host", plain},
      {"fragment before @", plain},
      {"query before @", plain},
      {"percent-encoded @", invalid},
      {"percent-encoded : and @", invalid},
      {"upper-case scheme", "Remote endpoints require HTTPS. HTTP is available for local services."},
      {"userinfo", plain},
      {"loopback userinfo", plain},
  };
  // Port 9 belongs to the address the check is meant to see, the decoy's host and port to the one
  // another parser might pick.
  for (const auto& [name, text] : test_support::parser_difference_urls(9, decoy.host_port())) {
    ASSERT_TRUE(expected.contains(name)) << name;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "--provider", "openai-compatible", "--model", "m", "--api-key-stdin"},
          std::vector<std::string>{"run", "--provider", "anthropic", "--model", "m", "--api-key-stdin"},
          std::vector<std::string>{"models", "--provider", "openai-compatible"},
          std::vector<std::string>{"probe-model", "--provider", "openai-compatible", "--model", "m", "--api-key-stdin"},
          std::vector<std::string>{"probe-model", "--provider", "anthropic", "--model", "m", "--api-key-stdin"}}) {
      auto argv = args;
      argv.insert(argv.end(), {"--base-url", text});
      // Only `run` gets a prompt word, and it has to follow the options.
      if (args[0] == "run") argv.push_back("go");
      const auto o = host(argv, {.input = "sk-secret\n", .env = env()});
      // args[2] is the provider name, as each list starts with the command and `--provider`.
      EXPECT_EQ(o.status, 1) << args[0] << " " << args[2] << ", " << name;
      // `run` writes its error to standard error, while `models` and `probe-model` put it in JSON
      // on standard output, so both streams are searched.
      EXPECT_NE((o.err + o.out).find(expected.at(name)), std::string::npos)
          << args[0] << " " << args[2] << ", " << name << ": " << o.err << o.out;
      // Asked once the program has ended, so it cannot miss a connection made late in the run.
      EXPECT_FALSE(decoy.connected()) << args[0] << " " << args[2] << ", " << name;
    }
  }
}

// A key holding a control byte is refused before anything is sent, and each
// command says so in one sentence, `models` too (its other connection
// failures show the message alone).
TEST_F(ProcessHostBrowser, AKeyWithAControlByteIsNamedByEveryCommand) {
  serve("/status", R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})");
  const std::string why = "Could not connect to the provider: the API key holds a character a header cannot carry.";
  const std::string base = "http://127.0.0.1:9/v1";
  // The same sentence in three wrappings: `models` puts its own discovery prefix before it,
  // `probe-model` gives it alone as the JSON error, and `run` adds the prefix for a failed run.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"models", "--provider", "openai-compatible", "--base-url", base, "--api-key-stdin"},
       R"("error":"Could not configure openai-compatible model discovery: )" + why + "\"}"},
      {{"probe-model", "--provider", "openai-compatible", "--base-url", base, "--model", "m", "--api-key-stdin"},
       R"("error":")" + why + "\"}"},
      {{"run", "--provider", "openai-compatible", "--base-url", base, "--model", "m", "--api-key-stdin", "go"},
       "The agent run failed: " + why + "\n"},
  };
  // The lowest control after NUL, the highest below the space, and DEL: both ends of the refused
  // range and the one control outside it.
  for (const std::string key : {"sk\x01", "sk\x1f", "sk\x7f"})
    for (const auto& c : cases) {
      const auto o = host(c.args, {.input = key + "\n", .env = env()});
      EXPECT_EQ(o.status, 1) << c.args[0];
      EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << c.args[0] << ": " << o.out << o.err;
    }
  // The contrast: without a key the request is tried, port 9 refuses it, and `models` ends its
  // message after "provider" with no reason.
  const auto refused = host({"models", "--provider", "openai-compatible", "--base-url", base}, {.env = env()});
  EXPECT_NE(refused.out.find(R"("error":"Could not configure openai-compatible model discovery: Could not connect )"
                             R"(to the provider."})"),
            std::string::npos)
      << refused.out;
}

TEST_F(ProcessHostBrowser, RegistryLoad) {
  // The registry is loaded inside the test process here, so the port has to be set in its own
  // environment; the guard puts the old value back when the test ends.
  test_support::ScopedEnv scoped;
  scoped.set("ILVO_AGENT_PORT", std::to_string(fake.port()));
  const std::string id = "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  const std::string connection =
      R"({"id":")" + id + R"(","name":"Work","provider":"PROVIDER","baseUrl":null,"modelId":"m","extra":1})";
  // Builds a registry with one connection that is also the default. The search is case-sensitive,
  // so it finds the 8-letter placeholder and not the key `provider` before it.
  const auto with = [&](std::string provider) {
    std::string c = connection;
    c.replace(c.find("PROVIDER"), 8, provider);
    return R"({"version":1,"connections":[)" + c + R"(],"defaultConnectionId":")" + id + R"("})";
  };

  serve("/model-providers", with("ollama"));
  auto loaded = ilvo::host::load_provider_registry(test_support::kEventualDeadline);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->connections.size(), 1u);
  EXPECT_EQ(loaded->connections[0].provider, brask::config::ProviderKind::ollama);
  EXPECT_EQ(loaded->default_connection_id, kit::uuid::Uuid::parse(id));

  serve("/model-providers", with("local"));
  // One connection with an unknown provider fails the whole load; it is not skipped.
  loaded = ilvo::host::load_provider_registry(test_support::kEventualDeadline);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Invalid Models registry: unknown variant `local`")) << loaded.error();

  // The request timeout is the one given.
  serve("/model-providers", with("ollama"), 3000);
  // The reply is held back for 3000 ms and the caller allows 300, so the load must end with the
  // transport error long before the answer comes.
  loaded = ilvo::host::load_provider_registry(std::chrono::milliseconds(300));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Could not load Models from Ilvo: ")) << loaded.error();
}

// A model folder holding a NUL would name a shorter path to the system
// ("/models/a", then "/b" above it): the registry is refused as a whole.
TEST_F(ProcessHostBrowser, ARegistryModelFolderHoldingANulIsRefused) {
  // In the raw string the escape is six plain characters, and serve() escapes its backslash again.
  // The NUL therefore first appears when the program parses the registry.
  serve("/model-providers", R"({"version":1,"connections":[],"defaultConnectionId":null,)"
                            R"("modelDirectories":{"melvar-en":"/models/a\u0000/../../b"}})");
  const auto o = host({"run", "go"}, {.env = env()});
  EXPECT_EQ(o.status, 64);
  // The default connection is null, which alone would end with "Choose a provider in Models". This
  // message instead shows that the folder is refused before a connection is chosen.
  EXPECT_EQ(o.err, "Invalid Models registry: invalid value: string holding a NUL byte, expected path string\n");
}

TEST_F(ProcessHostBrowser, StoredConnectionsFromTheRegistryAndTheKeyring) {
  // secret-tool reaches the keyring over the session bus, so without one nothing can be stored.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
  const std::string id = kit::uuid::new_v4().to_string();
  // A fresh service name and id keep the test away from real keys and from other runs on the same
  // keyring.
  const std::string service = "ilvo-host-test-" + kit::uuid::new_v4().to_string();
  // secret-tool reads the secret from standard input. There is no line feed at its end, so the
  // stored key is exactly this text.
  const auto stored =
      run_process({"secret-tool", "store", "--label", "host test key", "service", service, "account", id},
                  {.input = "sk-from-keyring"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  // The base URL points at the same fake as the registry, so requests to the provider are counted
  // there too.
  const std::string connection = R"({"id":")" + id +
                                 R"(","name":"Work","provider":"anthropic","baseUrl":"http://127.0.0.1:)" +
                                 std::to_string(fake.port()) + R"(/v1","modelId":"claude-x"})";
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = id;
  // Removes all four hyphens, leaving 32 hex digits that must still name the same connection.
  std::erase(bare, '-');

  // Two requests mean the connection was resolved and the flow went on; one means the program
  // stopped after the registry load. Ids match in any letter case, but names do not: `work` does
  // not find `Work`, and the valid default in that row is not used instead.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string default_id;
    int status;
    std::string err;  // the start of standard error
    std::size_t requests;
  } cases[] = {
      // A resolved connection goes on to the flow: the run's readiness
      // check, or the probe's model metadata, both answered by this fake.
      {"id in upper case", {"run", "--connection", upper, "go"}, "null", 1, "Ilvo is ", 2},
      {"id without hyphens", {"run", "--connection", bare, "go"}, "null", 1, "Ilvo is ", 2},
      {"by name", {"probe-model", "--profile", "Work"}, "null", 1, "", 2},
      {"default", {"run", "go"}, "\"" + id + "\"", 1, "Ilvo is ", 2},
      {"missing default", {"run", "go"}, "null", 64, "Choose a provider in Models\n", 1},
      {"unknown name", {"run", "--connection", "work", "go"}, "\"" + id + "\"", 64, "Choose a provider in Models\n", 1},
  };
  for (const auto& c : cases) {
    serve("/model-providers",
          R"({"version":1,"connections":[)" + connection + R"(],"defaultConnectionId":)" + c.default_id + "}");
    // Clears the requests counted for the previous row. The registry reply served just before must
    // survive it, as the program is about to ask for it.
    fake.reset();
    auto e = env();
    e["ILVO_MODELS_KEYCHAIN_SERVICE"] = service;
    const auto o = host(c.args, {.env = e});
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.name << ": " << o.err;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name << ": one registry load, then the flow's request";
  }
  // The checks in the loop do not stop the test, so the key is removed from the keyring even when
  // a row fails.
  run_process({"secret-tool", "clear", "service", service, "account", id});
}

}  // namespace
