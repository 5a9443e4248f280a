// `ilvo-ai-host evaluate` as a process, driven through pipes that stay open
// as the decision client keeps them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "brask/config/decision_models.h"
#include "kit/sys/process.h"
#include "peers/fake_decisions.h"
#include "test_support/eventually.h"
#include "test_support/second_loopback.h"

namespace {

using namespace std::chrono_literals;

struct Run {
  std::string out;
  std::optional<int> code;
  std::optional<int> signal;
};

enum class After { keep_open, close_input, more_input, sigterm, sigint };

struct Worker {
  kit::sys::Child child;

  // The scripted local backend answers unless a test asks for the shipped
  // program and its real engines.
  static Worker start(std::map<std::string, std::string> env = {}, bool discard_output = false,
                      const char* program = ILVO_AI_HOST_SCRIPTED_EXE) {
    auto child = kit::sys::Child::spawn({program, "evaluate"},
                                        {.in = kit::sys::Stdio::pipe,
                                         .out = discard_output ? kit::sys::Stdio::null : kit::sys::Stdio::pipe,
                                         .err = kit::sys::Stdio::null,
                                         .env_set = env});
    return Worker{std::move(child.value())};
  }

  void write(const std::string& data) { (void)child.write_stdin(data); }

  // What the worker wrote until it ended, and how it ended.
  Run finish() {
    Run run;
    if (child.stdout_fd() >= 0) {
      char buffer[65536];
      for (ssize_t n; (n = ::read(child.stdout_fd(), buffer, sizeof buffer)) != 0;)
        if (n > 0)
          run.out.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
          break;
    }
    const auto status = child.wait().value();
    run.code = status.code;
    run.signal = status.signal;
    return run;
  }
};

std::string input(const std::string& model, const std::string& backend, const std::string& extra = "") {
  return R"({"request":{"state":"s","model":")" + model +
         R"(","questions":{"q":{"type":"choice","instructions":"i","criteria":{"yes":1,"no":2}}}},"backend":)" +
         backend + extra + "}";
}
const std::string local_store = R"(,"modelStore":{"directory":"/models"})";
std::string local(const std::string& model) { return input(model, R"({"kind":"tarnel"})", local_store); }

const std::string cancelled = "{\"type\":\"cancelled\"}\n";
std::string error_line(const std::string& message) { return R"({"type":"error","message":")" + message + "\"}\n"; }

Run run_with(const std::string& data, After after = After::keep_open, std::map<std::string, std::string> env = {},
             const char* program = ILVO_AI_HOST_SCRIPTED_EXE) {
  // A signal is sent once the stalled model run has begun, as its mark says.
  static int runs = 0;
  const auto mark = std::filesystem::temp_directory_path() /
                    ("evaluate-stall-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  const bool signalled = after == After::sigterm || after == After::sigint;
  if (signalled) env["BRASK_SCRIPTED_STALL_MARK"] = mark.string();
  auto w = Worker::start(env, false, program);
  w.write(data);
  switch (after) {
    case After::keep_open:
      break;
    case After::close_input:
      w.child.close_stdin();
      break;
    case After::more_input:
      w.write("\n");
      break;
    case After::sigterm:
    case After::sigint:
      EXPECT_TRUE(test_support::eventually([&] { return std::filesystem::exists(mark); }));
      ::kill(w.child.pid(), after == After::sigterm ? SIGTERM : SIGINT);
      break;
  }
  auto run = w.finish();
  if (signalled) std::filesystem::remove(mark);
  return run;
}

TEST(ProcessEvaluate, FailuresBeforeTheRaceEndWithStatusOne) {
  const std::string valid = input("m", R"({"kind":"qeth"})");
  struct Case {
    std::string data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Missing decision request."},
      {valid, "Protocol ended in an incomplete line."},
      {valid + std::string(3'000'000 - valid.size(), ' ') + "\n", "Protocol line exceeded its size limit."},
      {std::string(3'000'001, ' '), "Protocol line exceeded its size limit."},
      {"\n", "Invalid decision request."},
      {valid + " x\n", "Invalid decision request."},
      {input("m\xff", R"({"kind":"qeth"})") + "\n", "invalid utf-8 sequence of 1 bytes from index 34"},
      {input("m", R"({"kind":"qeth"})", local_store) + "\n", "Remote decisions do not use a local modelStore."},
      {input("m", R"({"kind":"tarnel"})", R"(,"apiKey":"k")" + local_store) + "\n",
       "Local decision models do not use an API key."},
      {input("m", R"({"kind":"tarnel"})") + "\n", "Local decisions require an explicit modelStore."},
      {input(" ", R"({"kind":"qeth"})") + "\n", "Choose a decision model."},
      // The system would read the folder as cut at the NUL.
      {input("m", R"({"kind":"tarnel"})", R"(,"modelStore":{"directory":"/models\u0000/../x"})") + "\n",
       "Invalid decision request."},
  };
  for (const auto& c : cases) {
    // Input is closed after the data so that a worker still reading ends.
    const auto run = run_with(c.data, After::close_input);
    EXPECT_EQ(run.out, error_line(c.message)) << c.data.substr(0, 100);
    EXPECT_EQ(run.code, 1);
  }
}

TEST(ProcessEvaluate, OutcomesOfTheRace) {
  const std::string qeth = input("m", R"({"kind":"qeth"})");
  const std::map<std::string, std::string> short_limit = {{"ILVO_DECISION_TIME_LIMIT_MS", "400"}};
  struct Case {
    std::string data;
    After after;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      // The largest line: 3,000,000 bytes with its newline.
      {qeth + std::string(3'000'000 - qeth.size() - 1, ' ') + "\n",
       After::keep_open,
       {},
       error_line("Qeth requires an API key.")},
      {qeth + "\r\n", After::keep_open, {}, error_line("Qeth requires an API key.")},
      {input("gpt-6-luna", R"({"kind":"openai"})", R"(,"apiKey":null)") + "\n",
       After::keep_open,
       {},
       error_line("OpenAI Decisions requires an API key.")},
      {input("m", R"({"kind":"qeth"})", R"(,"apiKey":" \t")") + "\n",
       After::keep_open,
       {},
       error_line("Qeth requires an API key.")},
      {local("scripted-error") + "\n", After::keep_open, {}, error_line("The local decision model failed.")},
      {local("scripted-stall") + "\n", After::keep_open, short_limit,
       error_line("The decision request exceeded its 120-second limit.")},
      {local("scripted-stall") + "\n\n", After::keep_open, {}, cancelled},
      {local("scripted-stall") + "\n", After::more_input, {}, cancelled},
      {local("scripted-stall") + "\n", After::close_input, {}, cancelled},
      {local("scripted-stall") + "\n", After::sigterm, {}, cancelled},
      {local("scripted-stall") + "\n", After::sigint, {}, cancelled},
  };
  for (const auto& c : cases) {
    const auto run = run_with(c.data, c.after, c.env);
    EXPECT_EQ(run.out, c.line) << c.data.substr(0, 100);
    EXPECT_EQ(run.code, 0) << c.data.substr(0, 100);
  }
}

TEST(ProcessEvaluate, ResultLineIsCompactWithTypeFirst) {
  const auto run = run_with(local("scripted-answer") + "\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            R"({"type":"result","result":{"model":"scripted-answer","answers":{"q":{"type":"choice","choice":"no",)"
            R"("probabilities":{"no":0.5,"yes":0.5},"confidence":0.5}},"usage":{"input_tokens":0,"output_tokens":0}}})"
            "\n");
}

TEST(ProcessEvaluate, SignalWhileReadingKillsWithoutALine) {
  auto w = Worker::start();
  w.write(R"({"request":)");
  std::this_thread::sleep_for(200ms);
  ::kill(w.child.pid(), SIGTERM);
  const auto run = w.finish();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.signal, SIGTERM);
}

TEST(ProcessEvaluate, ClosedOutputStillEndsWithStatusZero) {
  auto w = Worker::start({}, true);
  w.write(local("scripted-answer") + "\n");
  EXPECT_EQ(w.finish().code, 0);

  // Standard output closed outright: the write fails, the status stays 0.
  auto closed =
      kit::sys::Child::spawn({"bash", "-c", std::string("exec ") + ILVO_AI_HOST_SCRIPTED_EXE + " evaluate >&-"},
                             {.in = kit::sys::Stdio::pipe, .err = kit::sys::Stdio::null});
  ASSERT_TRUE(closed);
  (void)closed->write_stdin(local("scripted-answer") + "\n");
  EXPECT_EQ(closed->wait().value().code, 0);
}

TEST(ProcessEvaluate, RemoteBackendsAnswerThroughTheService) {
  const std::string qeth_reply =
      R"({"model":"m","answers":{"q":{"type":"choice","choice":"no","probabilities":{"no":0.6,"yes":0.4},)"
      R"("confidence":0.2}},"usage":null})";
  peers::FakeDecisions fake(R"([{"status":200,"body":)" + kit::json::to_text(kit::json::Value(qeth_reply)) + "}]");
  auto run = run_with(
      input("m", R"({"kind":"qeth","endpoint":")" + fake.url("/v1/pellow") + "\"}", R"(,"apiKey":"k")") + "\n");
  EXPECT_EQ(run.out, R"({"type":"result","result":)" + qeth_reply + "}\n");
  EXPECT_EQ(run.code, 0);

  fake.set_script(
      R"([{"status":200,"body":"{\"model\":\"gpt-6-luna\",\"answers\":[{\"name\":\"q\",\"type\":\"choice\",)"
      R"(\"choice\":\"yes\",\"confidence\":0.1,\"probabilities\":[{\"value\":\"yes\",\"probability\":0.55},)"
      R"({\"value\":\"no\",\"probability\":0.45}]}],\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}"}])");
  run = run_with(
      input("gpt-6-luna", R"({"kind":"openai","endpoint":")" + fake.url("/v1/decisions") + "\"}", R"(,"apiKey":"k")") +
      "\n");
  EXPECT_EQ(
      run.out,
      R"({"type":"result","result":{"model":"gpt-6-luna","answers":{"q":{"type":"choice","choice":"yes",)"
      R"("probabilities":{"no":0.45,"yes":0.55},"confidence":0.1}},"usage":{"input_tokens":1,"output_tokens":2}}})"
      "\n");

  // A stalled exchange: the time limit wins, the exchange is stopped and the
  // process ends on its own.
  fake.set_script(R"([{"status":200,"body":"{}","stall_after_head":30}])");
  run = run_with(input("m", R"({"kind":"qeth","endpoint":")" + fake.url("/") + "\"}", R"(,"apiKey":"k")") + "\n",
                 After::keep_open, {{"ILVO_DECISION_TIME_LIMIT_MS", "400"}});
  EXPECT_EQ(run.out, error_line("The decision request exceeded its 120-second limit."));
  EXPECT_EQ(run.code, 0);
}

// A key holding a control byte a header cannot carry fails without a
// connection, with each service's message (the line carries no cause).
TEST(ProcessEvaluate, KeyWithAControlByteIsNeverSent) {
  peers::FakeDecisions fake(R"([{"status":200,"body":"{}"}])");
  for (const std::string key : {"k\x01", "k\x7f", "k\x1f"}) {
    for (const auto& [kind, model, message] :
         {std::tuple<std::string, std::string, std::string>{"qeth", "m", "Could not reach Qeth."},
          std::tuple<std::string, std::string, std::string>{"openai", "gpt-6-luna",
                                                            "Could not reach OpenAI Decisions."}}) {
      const std::string backend = R"({"kind":")" + kind + R"(","endpoint":")" + fake.url("/v1/decisions") + "\"}";
      const auto run =
          run_with(input(model, backend, ",\"apiKey\":" + kit::json::to_text(kit::json::Value(key))) + "\n",
                   After::keep_open, {}, ILVO_AI_HOST_EXE);
      EXPECT_EQ(run.out, error_line(message)) << kind << " " << kit::json::to_text(kit::json::Value(key));
      EXPECT_EQ(run.code, 0);
    }
  }
  EXPECT_EQ(fake.connections(), 0u);
}

namespace fs = std::filesystem;

// A private folder holding the generated "melvar-en" set under its catalog
// names (the row's other files are placeholders), removed at the end.
struct MelvarStore {
  fs::path store;
  MelvarStore() {
    std::string pattern = (fs::temp_directory_path() / "evaluate-store-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    store = pattern;
    for (const auto& f : row().files) {
      if (fs::exists(fs::path(TARNEL_MELVAR_DIR) / f.file))
        fs::copy_file(fs::path(TARNEL_MELVAR_DIR) / f.file, store / f.file);
      else
        std::ofstream(store / f.file) << "placeholder";
    }
  }
  ~MelvarStore() { fs::remove_all(store); }
  static const brask::decision::local::Manifest& row() {
    return *brask::decision::local::manifest("melvar-en").value();
  }
  std::string line() const {
    return input("melvar-en", R"({"kind":"tarnel"})", R"(,"modelStore":{"directory":")" + store.string() + R"("})") +
           "\n";
  }
};

// The two limits only shorten: a value past the built-in limit (one that
// would overflow on the way to a deadline included) or not a plain positive
// number leaves the built-in limit, so a reply after half a second arrives.
TEST(ProcessEvaluate, LimitsFromTheEnvironmentOnlyShorten) {
  const std::string qeth_reply =
      R"({"model":"m","answers":{"q":{"type":"choice","choice":"no","probabilities":{"no":0.6,"yes":0.4},)"
      R"("confidence":0.2}},"usage":null})";
  peers::FakeDecisions fake(R"([{"status":200,"stall_after_head":0.5,"body":)" +
                            kit::json::to_text(kit::json::Value(qeth_reply)) + "}]");
  const std::string line =
      input("m", R"({"kind":"qeth","endpoint":")" + fake.url("/v1/pellow") + "\"}", R"(,"apiKey":"k")") + "\n";
  for (const std::string name : {"ILVO_DECISION_TIME_LIMIT_MS", "ILVO_DECISION_HTTP_TIMEOUT_MS"}) {
    for (const std::string value :
         {"9223372036854775807", "99999999999999999999", "18446744073709551615", "120001", "-5", " 400", "4e2"}) {
      const auto run = run_with(line, After::keep_open, {{name, value}}, ILVO_AI_HOST_EXE);
      EXPECT_EQ(run.out, R"({"type":"result","result":)" + qeth_reply + "}\n") << name << "=" << value;
      EXPECT_EQ(run.code, 0) << name << "=" << value;
    }
  }
}

// Endpoint texts that libcurl reads as another host than the endpoint check
// did: the key goes to 127.0.0.2 under none of them, for either service.
TEST(ProcessEvaluate, KeyNeverReachesAHostTheEndpointCheckDidNotSee) {
  test_support::SecondLoopbackListener decoy;
  ASSERT_TRUE(decoy.bound());
  // Port 9 of 127.0.0.1 refuses: a request the check allows ends at once.
  for (const auto& [name, text] : test_support::parser_difference_urls(9, decoy.host_port())) {
    for (const std::string kind : {"qeth", "openai"}) {
      const std::string backend =
          R"({"kind":")" + kind + R"(","endpoint":)" + kit::json::to_text(kit::json::Value(text)) + "}";
      const auto run = run_with(input(kind == "qeth" ? "m" : "gpt-6-luna", backend, R"(,"apiKey":"k")") + "\n",
                                After::keep_open, {}, ILVO_AI_HOST_EXE);
      EXPECT_TRUE(run.out.starts_with(R"({"type":"error")")) << kind << ", " << name << ": " << run.out;
      EXPECT_FALSE(decoy.connected()) << kind << ", " << name;
    }
  }
}

// As a new user would: the generated "melvar-en" set in a model store, asked
// through the tarnel backend; then with one of its files removed.
TEST(ProcessEvaluate, TarnelBackendOnAnInstalledModel) {
  const MelvarStore melvar;
  const fs::path& store = melvar.store;
  const auto& row = MelvarStore::row();
  const std::string line = melvar.line();
  const auto answered = run_with(line, After::keep_open, {}, ILVO_AI_HOST_EXE);
  EXPECT_EQ(answered.code, 0);
  EXPECT_TRUE(answered.out.starts_with(R"({"type":"result","result":{"model":"melvar-en@)" + row.revision + "\""))
      << answered.out;
  // The usage counts the input tokens of the run and no output tokens.
  const std::string_view key = R"("input_tokens":)";
  const auto at = answered.out.find(key);
  ASSERT_NE(at, std::string::npos) << answered.out;
  const auto digits = answered.out.find_first_not_of("0123456789", at + key.size());
  ASSERT_NE(digits, at + key.size()) << answered.out;
  EXPECT_GT(std::stoull(answered.out.substr(at + key.size(), digits - at - key.size())), 0u);
  const std::string_view no_output = R"(,"output_tokens":0)";
  EXPECT_EQ(answered.out.compare(digits, no_output.size(), no_output), 0) << answered.out;

  fs::remove(store / "melvar-en.tokenizer.json");
  const auto missing = run_with(line, After::keep_open, {}, ILVO_AI_HOST_EXE);
  EXPECT_TRUE(missing.out.starts_with(R"({"type":"error","message":")" + row.name + " (melvar-en) is not installed."))
      << missing.out;
}

// A configuration whose class column lies past any output width (2^64 - 1,
// where "column + 1" would wrap to 0) is refused when the scores come back,
// never read outside them.
TEST(ProcessEvaluate, TarnelBackendRefusesAClassColumnOutsideTheScores) {
  const MelvarStore melvar;
  fs::copy_file(fs::path(TARNEL_RUNNER_GRAPHS) / "pair_echo.onnx", melvar.store / "melvar-en.onnx",
                fs::copy_options::overwrite_existing);
  std::ofstream(melvar.store / "melvar-en.json", std::ios::trunc) << R"({"engine": "onnx", "layout": "nli-pairs-v1",
 "max_len": 64, "special_tokens": {"cls": 1, "sep": 2, "pad": 0},
 "classes": {"entailment": 18446744073709551615, "not_entailment": 0},
 "templates": {"choice": {"with_description": "{option}", "without_description": "{label}"},
   "score": "{level} {description}", "noul_pair": "{description}", "noul_single": "{instructions}"}})";
  const auto run = run_with(melvar.line(), After::keep_open, {}, ILVO_AI_HOST_EXE);
  EXPECT_EQ(run.out, error_line("model files: scores has shape [2, 3] for 2 rows; the classes need "
                                "18446744073709551616 columns"));
  EXPECT_EQ(run.code, 0);
}

// The runtime next to the executable comes before the one the build
// recorded: a copy there that does not load fails the decision (its reason
// is the runner's ort tests' to show).
TEST(ProcessEvaluate, TarnelBackendLoadsTheRuntimeBesideTheProgramFirst) {
  const MelvarStore melvar;
  const fs::path program = melvar.store / "bin" / "ilvo-ai-host";
  fs::create_directory(melvar.store / "bin");
  fs::copy_file(ILVO_AI_HOST_EXE, program);
  std::ofstream(melvar.store / "bin" / "libonnxruntime.so.1") << "not a shared library";
  const auto run = run_with(melvar.line(), After::keep_open, {}, program.c_str());
  EXPECT_EQ(run.out, error_line("Could not load the local decision model."));
  EXPECT_EQ(run.code, 0);
}

}  // namespace
