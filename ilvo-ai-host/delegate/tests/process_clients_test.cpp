// The two decision clients against real peers: scripted Python children in
// place of the `evaluate` worker, the real worker on the generated
// "melvar-en" set, and the fake decision endpoint.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brask/config/decision_models.h"
#include "ilvo/host/delegate/dispatch.h"
#include "kit/json/json.h"
#include "peers/fake_decisions.h"
#include "peers/temp_dir.h"
#include "test_support/eventually.h"
#include "test_support/loopback_server.h"

namespace ilvo::host::delegate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = kit::json;

// A request of one real choice question and one deterministic one.
json::Value decision_request(std::string model = "scripted") {
  // The question "key" has a single criterion, so its answer is known without asking a model.
  // "operation" has two and must go to the child.
  return json::from_text<json::Value>(R"({"model":")" + model + R"(","state":{"goal":"g"},"questions":{
    "operation":{"type":"choice","instructions":"Pick the next step.","criteria":{"click":"Click","done":"Done"}},
    "key":{"type":"choice","instructions":"Key","criteria":{"Enter":"Press Enter"}}}})")
      .value();
}

// Answers only "operation". The client has to add the answer for "key" itself, which the expected
// replies below show.
constexpr std::string_view result_line =
    R"({"type":"result","result":{"model":"scripted","answers":{"operation":{"type":"choice","choice":"click",)"
    R"("probabilities":{"click":0.75,"done":0.25},"confidence":0.75}},"usage":{"input_tokens":7,"output_tokens":0}}})";

// A child program: Python that reads its input line (unless told not to),
// then runs `body`. Its standard error goes nowhere.
fs::path script(const std::string& body, bool read_input = true) {
  // The counter gives each script its own name, so no test overwrites a program that another one
  // is using.
  static int n = 0;
  const fs::path path = peers::temp_dir("delegate-children") / ("child" + std::to_string(++n) + ".py");
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing. The assertion ends the child before
  // it answers if it is started with other arguments, and the line on standard error lets tests
  // check that it does not leak into a reply.
  std::ofstream(path) << "#!/usr/bin/env python3\nimport sys, time, os\n"
                      << "assert sys.argv[1:] == ['evaluate']\n"
                      << (read_input ? "line = sys.stdin.readline()\n" : "")
                      << "sys.stderr.write('noise on stderr\\n')\n"
                      << body << "\n";
  // Adds the execute permission, without which the script could not be started directly.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

ResolvedProfile local_profile(fs::path executable) {
  // The scripted children do not open the model store; its path matters only because it is passed
  // on in the input line.
  return ResolvedProfile{"scripted", LocalBackend{std::move(executable), brask::config::ModelStore("/models")}};
}

// Folds success and failure into one string, so a table can hold either kind of outcome in a
// single column.
std::string dispatch_text(const fs::path& child, std::stop_token stop = {}) {
  auto reply = dispatch_decision(decision_request(), local_profile(child), DelegateSettings{}, stop);
  return reply ? json::to_text(*reply) : reply.error().to_string();
}

TEST(ProcessLocalClient, AnswersThroughOneChildLine) {
  // The child echoes what it was sent beside its answer, so the input line
  // is checked byte for byte.
  const auto child = script("open(os.environ['ECHO_TO'], 'w').write(line)\nprint(" +
                            json::to_text(json::Value(std::string(result_line))) + ", flush=True)");
  // The path reaches the child through the environment it inherits, so the variable must be set
  // before the dispatch and stay set until the reply is in.
  const fs::path echo = peers::temp_dir("delegate-children") / "echo.txt";
  ::setenv("ECHO_TO", echo.c_str(), 1);
  const std::string reply = dispatch_text(child);
  ::unsetenv("ECHO_TO");
  // "key" was answered by the client with probability 1.0 and is named in deterministic_questions;
  // the rest comes from the child's line.
  EXPECT_EQ(reply,
            R"({"model":"scripted","answers":{"key":{"type":"choice","choice":"Enter","probabilities":{"Enter":1.0},)"
            R"("confidence":1.0},"operation":{"type":"choice","choice":"click","probabilities":{"click":0.75,"done":)"
            R"(0.25},"confidence":0.75}},"usage":{"input_tokens":7,"output_tokens":0},)"
            R"("deterministic_questions":["key"]})");
  std::ifstream in(echo);
  std::string sent((std::istreambuf_iterator<char>(in)), {});
  // "key" is absent from the line sent, and the line ends in a line feed, which the child's
  // readline waits for.
  EXPECT_EQ(sent,
            R"({"request":{"state":{"goal":"g"},"model":"scripted","questions":{"operation":{"type":"choice",)"
            R"("instructions":"Pick the next step.","criteria":{"click":"Click","done":"Done"}}}},)"
            R"("backend":{"kind":"tarnel"},"apiKey":null,"modelStore":{"directory":"/models","modelDirectories":{}}})"
            "\n");
}

TEST(ProcessLocalClient, ProtocolFaults) {
  const std::string prefix = "Could not configure the model provider: ";
  // A line of exactly n bytes, its line feed included.
  const auto line_of = [](std::size_t n) {
    // The 30 bytes are the fixed part: 27 before the message, then the closing quote, the brace
    // and the line feed. For 2,000,000 this leaves 1,999,970 times x, so the line meets the limit
    // exactly.
    return "sys.stdout.write('{\"type\":\"error\",\"message\":\"' + 'x' * (" + std::to_string(n) +
           " - 30) + '\"}\\n'); sys.stdout.flush()";
  };
  // The limit of 2,000,000 bytes includes the line feed. A valid result alone is not enough: if
  // the child then exits with status 1, the dispatch fails. An error event passes its message on
  // only when that is a string, otherwise a general text is used. A result that lacks an answer is
  // refused, but one that lacks usage is accepted.
  struct Case {
    const char* name;
    std::string body;
    bool read_input;
    // Empty for the three cases whose outcome is not one fixed string; the loop checks those by
    // name.
    std::string expected;
  } cases[] = {
      {"2,000,000-byte line is read", line_of(2'000'000), true, prefix + std::string(2'000'000 - 30, 'x')},
      {"2,000,001-byte line", line_of(2'000'001), true, prefix + "Protocol line exceeded its size limit."},
      {"partial line then exit", "sys.stdout.write('{\"type\":'); sys.stdout.flush()", true,
       prefix + "Protocol ended in an incomplete line."},
      {"exit without writing", "pass", true, prefix + "The decision harness disconnected before answering."},
      {"exit without reading", "pass", false, ""},
      {"result then exit 1",
       "print(" + json::to_text(json::Value(std::string(result_line))) + ", flush=True)\nsys.exit(1)", true,
       prefix + "The decision harness returned an unexpected event."},
      {"numeric error message", "print('{\"type\":\"error\",\"message\":5}', flush=True)", true,
       prefix + "The decision harness failed."},
      {"error message", "print('{\"type\":\"error\",\"message\":\"boom\"}', flush=True)", true, prefix + "boom"},
      {"cancelled", "print('{\"type\":\"cancelled\"}', flush=True)", true,
       prefix + "The decision request was cancelled."},
      {"unknown type", "print('{\"type\":7}', flush=True)", true,
       prefix + "The decision harness returned an unexpected event."},
      {"not JSON", "print('result', flush=True)", true, prefix + "Invalid decision harness event."},
      {"not UTF-8", "sys.stdout.buffer.write(b'\\xff\\n'); sys.stdout.flush()", true, ""},
      {"result without usage",
       "print('{\"type\":\"result\",\"result\":{\"model\":\"m\",\"answers\":{\"operation\":"
       "{\"type\":\"choice\",\"choice\":\"done\",\"probabilities\":{\"click\":0,\"done\":1},"
       "\"confidence\":1}}}}', flush=True)",
       true, ""},
      {"result missing an answer",
       "print('{\"type\":\"result\",\"result\":{\"model\":\"m\",\"answers\":{}}}', flush=True)", true,
       prefix + "The decision model returned an incomplete response."},
  };
  for (const auto& c : cases) {
    const std::string reply = dispatch_text(script(c.body, c.read_input));
    if (std::string_view(c.name) == "exit without reading") {
      // Either the write meets a closed pipe or the output simply ends.
      EXPECT_TRUE(reply == prefix + "Broken pipe" ||
                  reply == prefix + "The decision harness disconnected before answering.")
          << reply;
    } else if (std::string_view(c.name) == "not UTF-8") {
      // Only the start is compared, leaving the rest of the decoder's message open.
      EXPECT_TRUE(reply.starts_with(prefix + "invalid UTF-8")) << reply;
    } else if (std::string_view(c.name) == "result without usage") {
      // The absent usage is reported as null, and the deterministic answer is still added.
      EXPECT_NE(reply.find(R"("usage":null,"deterministic_questions":["key"])"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, c.expected) << c.name;
    }
    EXPECT_EQ(reply.find("noise"), std::string::npos) << c.name;
  }
}

std::size_t open_descriptors() {
  // The iterator's own descriptor is part of the count, so the number is useful only when compared
  // with another call of this function.
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

// The children of this process that have ended but not been reaped.
std::size_t zombie_children() {
  std::size_t n = 0;
  // Linux lists children under the thread that created them, so all threads of this process have
  // to be visited.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The program name in parentheses may itself contain spaces or a closing parenthesis, so the
      // search runs from the end. The state letter follows two characters later: in "12 (a) b) Z
      // 1" the last parenthesis is found and Z is read.
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') ++n;
    }
  }
  return n;
}

// The child says where it is and runs on until the test lets it end: the
// call must come back while the child still runs, and the child must be
// reaped once it ends.
TEST(ProcessLocalClient, DroppedCallReturnsAtOnceAndTheChildIsStillReaped) {
  const fs::path dir = peers::temp_dir("delegate-children");
  const fs::path pid_file = dir / "dropped.pid", release = dir / "dropped.release";
  // Files left from an earlier run would spoil the order of events: an old pid file would trigger
  // the stop before the child runs, and an old release file would let the child end at once.
  fs::remove(pid_file);
  fs::remove(release);
  const auto sleeper = script("open(" + json::to_text(json::Value(pid_file.string())) +
                              ", 'w').write(str(os.getpid()))\n"
                              "while not os.path.exists(" +
                              json::to_text(json::Value(release.string())) +
                              "): time.sleep(0.01)\n"
                              "print('{\"type\":\"cancelled\"}', flush=True)");
  // Written by the dropper thread and read here only after join, which keeps the two accesses from
  // racing.
  pid_t pid = 0;
  std::stop_source stop;
  std::jthread dropper([&] {
    // Reading a number, not just checking for the file, covers the moment when the file exists but
    // is still empty.
    test_support::eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> pid); });
    // Also reached when the wait above gives up, so the dispatch is cancelled instead of waiting
    // for a child that nobody releases.
    stop.request_stop();
  });
  const std::string reply = dispatch_text(sleeper, stop.get_token());
  dropper.join();
  // The child would cause this same text through its own cancelled event, so the message does not
  // prove an early return; the check that the child is still running does.
  EXPECT_EQ(reply, "Could not configure the model provider: The decision request was cancelled.");
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the call waited for the child";
  // Creating the file ends the child's loop. A zombie would still answer signal 0, so the failure
  // awaited next means that the child was reaped, not merely that it ended.
  std::ofstream(release) << "";
  // Reaped: gone from the process table, not left a zombie.
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(zombie_children(), 0u);
}

TEST(ProcessLocalClient, ThousandDispatchesLeaveNoZombieOrDescriptor) {
  // Shell children: a thousand Python starts would take minutes.
  const fs::path dir = peers::temp_dir("delegate-children");
  const fs::path child = dir / "answer.sh", faulty = dir / "exit3.sh";
  // The result line stands in single quotes for the shell, which works because it contains none
  // itself.
  std::ofstream(child) << "#!/bin/sh\nread line\nprintf '%s\\n' '" << result_line << "'\n";
  // Ends without reading or answering, so the failure path is tested for leaks as well.
  std::ofstream(faulty) << "#!/bin/sh\nexit 3\n";
  fs::permissions(child, fs::perms::owner_all);
  fs::permissions(faulty, fs::perms::owner_all);
  // Taken before the first dispatch; a single descriptor left behind by one call would show in the
  // exact comparison at the end.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    // Each tenth call uses the faulty child, at i = 9, 19 and so on, which makes 100 failures
    // among 900 answers.
    auto reply = dispatch_decision(decision_request(), local_profile(i % 10 == 9 ? faulty : child), DelegateSettings{});
    ASSERT_EQ(reply.has_value(), i % 10 != 9) << i;
  }
  // Polled because a child may be reaped shortly after its reply has been returned.
  EXPECT_TRUE(test_support::eventually([] { return zombie_children() == 0; }));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ProcessLocalClient, UnstartableChild) {
  // A program that cannot be started has its own message, distinct from that of a child that
  // starts and then disconnects.
  EXPECT_EQ(dispatch_text("/nonexistent/ilvo-ai-host"),
            "Could not configure the model provider: Could not start brask-decision-harness.");
}

// The real worker on the generated "melvar-en" set: its graph scores every
// option by a fixed rule, so the choice is known.
TEST(ProcessLocalClient, RealEvaluateChildOnMelvar) {
  const auto& row = *brask::decision::local::manifest("melvar-en").value();
  const fs::path store = peers::temp_dir("delegate-melvar-store");
  // Files the generated set does not have are only checked for presence.
  for (const auto& f : row.files) {
    // Files that exist are copied over what an earlier run left in the store; the others get a
    // placeholder so that the manifest's list is complete on disk.
    if (fs::exists(fs::path(TARNEL_MELVAR_DIR) / f.file))
      fs::copy_file(fs::path(TARNEL_MELVAR_DIR) / f.file, store / f.file, fs::copy_options::overwrite_existing);
    else
      std::ofstream(store / f.file) << "placeholder";
  }
  // Uses the built host executable where the other tests use a script, so the input line is read
  // by the real worker.
  const ResolvedProfile profile{"melvar-en", LocalBackend{ILVO_AI_HOST_EXE, brask::config::ModelStore(store)}};
  auto reply = dispatch_decision(decision_request("melvar-en"), profile, DelegateSettings{});
  ASSERT_TRUE(reply) << reply.error().to_string();
  const json::Value* answer = reply->find("answers")->find("operation");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer->find("type"), json::Value("choice"));
  // "key" is settled by the client here too, although a real model is behind the other question.
  EXPECT_EQ(reply->find("deterministic_questions")->as_array().size(), 1u);
  // The worker reports the name with a suffix after the @ sign, so only the part before it is
  // fixed.
  EXPECT_TRUE(reply->find("model")->as_string().starts_with("melvar-en@"));
  EXPECT_GT(reply->find("usage")->find("input_tokens")->as_number().as_double(), 0.0);
}

// --- Qeth ---

std::string qeth_text(const std::string& endpoint, std::string key = "sk-test", std::string body = "{\"model\":\"m\"}",
                      std::chrono::milliseconds timeout = 60s) {
  // Callers that do not test the time limit get 60 seconds, long enough for the limit to play no
  // part in their result.
  DelegateSettings settings;
  settings.qeth_timeout = timeout;
  auto reply = qeth_decision(std::move(body), QethBackend{std::move(key), endpoint}, settings);
  return reply ? json::to_text(*reply) : reply.error().to_string();
}

TEST(ProcessQethClient, PostsTheRequestAndReturnsTheReplyValue) {
  // The body ends in a line feed, which the client must tolerate: white space after the value is
  // allowed, while a second value is not, as ReplyFaults shows.
  peers::FakeDecisions fake(
      R"([{"status":200,"body":"{\"answers\":{},\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}\n"}])");
  const std::string body = R"({"model":"m","state":{"a":1},"questions":{}})";
  EXPECT_EQ(qeth_text(fake.url("/v1/pellow"), "sk-test", body),
            R"({"answers":{},"usage":{"input_tokens":3,"output_tokens":1}})");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("method")->as_string(), "POST");
  EXPECT_EQ(requests[0].find("path")->as_string(), "/v1/pellow");
  // The body arrives as the text that was given, neither parsed nor reordered on the way.
  EXPECT_EQ(requests[0].find("body")->as_string(), body);
  // The fake lists headers as pairs of name and value. Looking up an absent name gives an empty
  // string, so a header that was not sent fails the comparison.
  std::map<std::string, std::string> headers;
  for (const auto& h : requests[0].find("headers")->as_array())
    headers[h.as_array()[0].as_string()] = h.as_array()[1].as_string();
  EXPECT_EQ(headers["Authorization"], "Bearer sk-test");
  EXPECT_EQ(headers["Content-Type"], "application/json");
}

TEST(ProcessQethClient, ReplyFaults) {
  const std::string prefix = "Could not configure the model provider: ";
  const std::string padded_value = R"("x")";
  // The size limit of 131,072 bytes is inclusive. Statuses 401 and 302 are reported by number, and
  // the redirect target is not requested. The client accepts any single JSON value, even a string,
  // and leaves its shape to the caller. Once a 200 head has arrived, a broken body is a reading
  // error, whereas a 401 is reported from its head alone.
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  } cases[] = {
      {"exactly 131,072 bytes", R"([{"body":"\"x\"","pad_to":131072}])", padded_value},
      {"131,073 bytes", R"([{"body":"\"x\"","pad_to":131073}])", prefix + "Qeth response exceeded the size limit."},
      {"401", R"([{"status":401,"body":"{}"}])",
       prefix + "Qeth returned HTTP 401. Check the API key, access, and request limits."},
      {"302 is not followed", R"([{"status":302,"headers":[["Location","/elsewhere"]]}])",
       prefix + "Qeth returned HTTP 302. Check the API key, access, and request limits."},
      {"a string is returned unchanged", R"([{"body":"\"text\""}])", R"("text")"},
      {"second value", R"([{"body":"{} {}"}])", prefix + "Qeth returned an invalid response."},
      {"empty body", R"([{"body":""}])", prefix + "Qeth returned an invalid response."},
      {"reset mid body", R"([{"body":"{\"answers\":{}}","reset_mid_body":true}])",
       prefix + "Could not read the Qeth response."},
      // A complete head is a reply even when the connection ends right after it.
      {"401 then a break", R"([{"status":401,"body":"{}","close_after_head":true}])",
       prefix + "Qeth returned HTTP 401. Check the API key, access, and request limits."},
      {"200 head then a break", R"([{"body":"{}","close_after_head":true}])",
       prefix + "Could not read the Qeth response."},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so a connection that one script breaks cannot affect the next.
    peers::FakeDecisions fake(c.script);
    EXPECT_EQ(qeth_text(fake.url("/v1/pellow")), c.expected) << c.name;
  }
}

TEST(ProcessQethClient, KeyWithLineFeedIsNeverSent) {
  // The server is ready to answer with success, so the failure below must arise on the client's
  // side.
  peers::FakeDecisions fake(R"([{"body":"{}"}])");
  // A line feed would end the Authorization header early, so the key is refused while the request
  // is being prepared. The connection count of zero shows that this happens before any contact.
  EXPECT_EQ(qeth_text(fake.url("/v1/pellow"), "sk\ntest"),
            "Could not configure the model provider: Qeth request failed or timed out. No decision was executed.");
  EXPECT_EQ(fake.connections(), 0u);
}

TEST(ProcessQethClient, OverallLimitEndsASilentOrStalledExchange) {
  const std::string prefix = "Could not configure the model provider: ";
  // Takes the request and never answers.
  testing_http::LoopbackServer silent(
      [](const auto&) { return std::vector<testing_http::Step>{testing_http::Pause{60s}}; });
  auto started = std::chrono::steady_clock::now();
  // No head ever arrives, so the failure belongs to the request. The 300 ms limit must end it; the
  // bound of 5 seconds leaves room for a slow machine yet lies far below the 60-second pause.
  EXPECT_EQ(qeth_text(silent.url("/v1/pellow"), "k", "{}", 300ms),
            prefix + "Qeth request failed or timed out. No decision was executed.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The head comes at once, the body after a minute: the limit ends it.
  peers::FakeDecisions stalled(R"([{"body":"{}","stall_after_head":60}])");
  started = std::chrono::steady_clock::now();
  // The limit has to be long enough for the head to arrive, otherwise the message would be that of
  // the silent server. It covers the whole exchange, so the body's stall ends it too, well before
  // the 60 seconds are over.
  EXPECT_EQ(qeth_text(stalled.url("/v1/pellow"), "k", "{}", test_support::kLiveReplyLimit),
            prefix + "Could not read the Qeth response.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace ilvo::host::delegate
