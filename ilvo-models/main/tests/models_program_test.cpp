// The built program driven through pipes, as the browser application runs it.
#include <gtest/gtest.h>

#include "test_support/read_line.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/run_process.h"

namespace {

using test_support::ProcessOptions;
using test_support::run_process;

// Runs the built program as a child process and checks its exit status and the text on its output
// and error streams. Most tests hand over the whole input at once through `run` or `agent` and
// look at the outcome after the process has ended. Where an answer must be read before the next
// line is sent, a test uses `Session`, which forks a child and keeps both pipes open. Each child
// gets an XDG_DATA_HOME below a directory that `SetUp` makes for the one test and `TearDown`
// removes, so no state passes between tests.
class ModelsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's directories.
    root_ = std::filesystem::temp_directory_path() / ("ilvo-models-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by a killed run could bear this name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // `args` holds the arguments alone, since the program's path is put in front here. An outcome is
  // returned for a failed run too, and the caller judges it.
  test_support::ProcessOutcome run(std::vector<std::string> args, std::string input = {}, bool close_output = false) {
    args.insert(args.begin(), ILVO_MODELS_PROGRAM);
    ProcessOptions options;
    options.input = std::move(input);
    options.close_output_first = close_output;
    options.env["XDG_DATA_HOME"] = (root_ / "data").string();
    return run_process(args, options);
  }

  // `SetUp` makes only `data`, so the agent starts here with a models directory that does not
  // exist yet.
  test_support::ProcessOutcome agent(std::string input, bool close_output = false) {
    return run({"--models-agent", "--keychain-service", "ilvo-test", "--models-directory", (root_ / "models").string()},
               std::move(input), close_output);
  }

  std::filesystem::path root_;
};

TEST_F(ModelsProgram, ArgumentsChooseModeOrFailWithTheirLine) {
  const std::string usage = "Ilvo Models requires --models-agent or --models-runtime\n";
  // The answer to a wrong shape of the agent's arguments: options in the other order, one argument
  // too many, or a value joined with `=`. The values themselves get lines of their own.
  const std::string explicit_service =
      "Ilvo Models: Models requires an explicit Keychain service and model directory\n";
  // Status 2 goes with the usage line, when no mode was chosen; status 1 means that a chosen mode
  // failed.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{"--help"}, 2, usage},
      {{"--models-agent=x"}, 2, usage},
      {{"--models-agent", "--models-directory", "/tmp/m", "--keychain-service", "s"}, 1, explicit_service},
      {{"--models-agent", "--keychain-service", "s", "--models-directory", "/tmp/m", "extra"}, 1, explicit_service},
      {{"--models-agent", "--keychain-service=s", "--models-directory", "/tmp/m"}, 1, explicit_service},
      {{"--models-agent", "--keychain-service", "\xff", "--models-directory", "/tmp/m"},
       1,
       "Ilvo Models: Invalid Keychain service\n"},
      {{"--models-agent", "--keychain-service", "s", "--models-directory", "models"},
       1,
       "Ilvo Models: Models directory must be absolute\n"},
      {{"--models-agent", "--keychain-service", "   ", "--models-directory", "/tmp/m"},
       1,
       "Ilvo Models: A Keychain service name is required.\n"},
      {{"--models-runtime"}, 1, "Ilvo Models: Models runtime requires an explicit model directory\n"},
      {{"--models-runtime", "--models-directory", "models"}, 1, "Ilvo Models: Models directory must be absolute\n"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.args);
    // `back()` on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(ModelsProgram, AgentAcceptsMissingAndNonUtf8FoldersAndEndsQuietlyOnEmptyInput) {
  // The first folder lacks its parent too. The second ends in the lone byte 0xE9, which is no
  // UTF-8: a path may hold it, while a Keychain service with such a byte is refused above.
  for (const std::string& folder : {(root_ / "absent" / "models").string(), (root_ / "caf\xe9").string()}) {
    const auto outcome = run({"--models-agent", "--keychain-service", "ilvo-test", "--models-directory", folder}, "");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

// `levels` must be at least 1. nested(3) gives `"params":[[]]`, two arrays inside the object. The
// cases below pin the limit: 127 levels are parsed and reach the method lookup, 128 are refused as
// invalid JSON.
std::string nested(int levels) {
  // The request object is the first level; params carries the rest.
  return R"({"id":"d","method":"providers.x","params":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
         "}\n";
}

TEST_F(ModelsProgram, EachLineGetsItsAnswerInInputOrder) {
  // The id is empty where the request's own is not given back, as with a numeric or a repeated id.
  const std::string invalid = R"({"id":"","type":"error","message":"Invalid request JSON."})";
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"\n", invalid},
      {R"({"id":1,"method":"x"})"
       "\n",
       invalid},
      {R"({"id":"a","id":"b","method":"x"})"
       "\n",
       invalid},
      {R"({"id":"a","method":"x"} x)"
       "\n",
       invalid},
      {R"({"id":"a","method":"providers.x"} )"
       "\r\n",
       R"({"id":"a","type":"error","message":"Unknown Models method"})"},
      {R"({"id":"u","method":"providers.nothing","other":true})"
       "\n",
       R"({"id":"u","type":"error","message":"Unknown Models method"})"},
      {R"(["arr","cancel"])"
       "\n",
       R"({"id":"arr","type":"result","result":{}})"},
      {R"(["arr3","cancel",{"requestId":"none"}])"
       "\n",
       R"({"id":"arr3","type":"result","result":{}})"},
      {R"(["arr1"])"
       "\n",
       invalid},
      {R"(["a","b",null,4])"
       "\n",
       invalid},
      {R"({"id":"c","method":"cancel","params":{"requestId":7}})"
       "\n",
       R"({"id":"c","type":"result","result":{}})"},
      // A number past the range of a double is refused, but the line is
      // valid JSON: the refusal goes back under the request's own id.
      {R"({"id":"inf","method":"providers.x","params":{"x":[1e400]}})"
       "\n",
       R"({"id":"inf","type":"error","message":"Invalid request JSON."})"},
      {R"(["inf2","cancel",{"requestId":-1E400}])"
       "\n",
       R"({"id":"inf2","type":"error","message":"Invalid request JSON."})"},
      {R"({"method":"providers.x","params":1e99999999999,"id":"inf3"})"
       "\n",
       R"({"id":"inf3","type":"error","message":"Invalid request JSON."})"},
      {R"({"id":"a","id":"b","method":"x","params":1e400})"
       "\n",
       invalid},
      {R"({"id":5,"method":"x","params":1e400})"
       "\n",
       invalid},
      {R"({"id":"tiny","method":"providers.x","params":{"x":1e-400,"y":123456789012345678901234567890}})"
       "\n",
       R"({"id":"tiny","type":"error","message":"Unknown Models method"})"},
      {nested(127), R"({"id":"d","type":"error","message":"Unknown Models method"})"},
      {nested(128), invalid},
  };
  // Inline and cancel answers are queued in input order, so one run checks all.
  std::string input, expected;
  // Each case brings its own line ending, because one of them tests "\r\n"; answers always end in
  // "\n".
  for (const auto& c : cases) {
    input += c.line;
    expected += c.answer + "\n";
  }
  const auto outcome = agent(input);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Comparing the whole output also catches an answer that is missing, doubled or out of place.
  EXPECT_EQ(outcome.out, expected);
}

// The program kept running: lines are written and answers awaited one by one.
class Session {
 public:
  // O_CLOEXEC closes the original pipe ends at exec, while the copies made by dup2 stay open.
  // Without it the child would keep a write end of its own input and never see that input end.
  // Standard error is not redirected.
  explicit Session(const std::vector<std::string>& argv, const std::string& data_home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      // execv wants a null-terminated array of non-const pointers. They point into `argv`, whose
      // strings live on in the child until exec replaces it.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
  }
  // The order matters: the agent runs until its input ends, so waiting before closing the input
  // would hang. A child already reaped by `wait` is skipped.
  ~Session() {
    close_input();
    if (output_) std::fclose(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Written straight to the pipe, with no buffer that would need a flush before the answer is
  // awaited. A failed assertion leaves only this function, not the calling test.
  void send(const std::string& line) { ASSERT_EQ(::write(input_, line.data(), line.size()), ssize_t(line.size())); }
  std::string next_line() { return test_support::read_line(output_); }
  // May be called twice: the -1 keeps the destructor from closing a descriptor number that has
  // since been given to something else.
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Call `close_input` first, or an agent still reading keeps this waiting. A child ended by a
  // signal gives -1.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the child has been reaped.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

TEST_F(ModelsProgram, TaskAnswersAndItsIdIsFreeForTheNextLine) {
  Session session({ILVO_MODELS_PROGRAM, "--models-agent", "--keychain-service", "ilvo-test", "--models-directory",
                   (root_ / "models").string()},
                  (root_ / "data").string());
  const std::string answer = R"({"id":"t","type":"error","message":"Unknown Models method"})"
                             "\n";
  // Unknown non-provider names run as tasks; the id is reusable as soon as
  // its answer has been read, round after round.
  for (int round = 0; round < 500; ++round) {
    // The same id goes out as soon as its answer is read. An agent that freed the id only after
    // writing the answer could refuse it in some round, and the many rounds give such a race its
    // chance.
    session.send(R"({"id":"t","method":"localModels.nothing"})"
                 "\n");
    ASSERT_EQ(session.next_line(), answer) << "round " << round;
  }
  session.close_input();
  // An empty string is the end of the output: nothing followed the last answer.
  EXPECT_EQ(session.next_line(), "");
  EXPECT_EQ(session.wait(), 0);
}

// `bytes` must be at least 31, or the unsigned subtraction wraps. The head has 30 bytes, so
// line_of(3'000'000) adds 2,999,969 spaces and the newline.
std::string line_of(std::size_t bytes) {
  // A cancel request padded with spaces to exactly `bytes`, newline included.
  const std::string head = R"({"id":"big","method":"cancel"})";
  return head + std::string(bytes - head.size() - 1, ' ') + "\n";
}

TEST_F(ModelsProgram, FatalInputErrorsEndWithStatusOneAfterQueuedLines) {
  // Put before every case's last line: its answer must still come out when the line after it is
  // fatal.
  const std::string first = R"({"id":"p","method":"providers.nothing"})"
                            "\n";
  const std::string first_answer = R"({"id":"p","type":"error","message":"Unknown Models method"})"
                                   "\n";
  // The size limit counts the newline: 3,000,000 bytes are answered, one more ends the program.
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"limit", first + line_of(3'000'000), 0,
       first_answer + R"({"id":"big","type":"result","result":{}})"
                      "\n",
       ""},
      {"over limit", first + line_of(3'000'001), 1, first_answer,
       "Ilvo Models: Protocol line exceeded its size limit.\n"},
      {"over limit without newline", first + std::string(3'000'001, ' '), 1, first_answer,
       "Ilvo Models: Protocol line exceeded its size limit.\n"},
      {"cut off", first + R"({"id":"x")", 1, first_answer, "Ilvo Models: Protocol ended in an incomplete line.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = agent(c.input);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST_F(ModelsProgram, InvalidUtf8LineIsFatal) {
  // The seven bytes `{"id":"` come first, which puts the bad byte at offset 7, as the message
  // says.
  const auto outcome = agent("{\"id\":\"\xff\",\"method\":\"x\"}\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("Ilvo Models: ")) << outcome.err;
  EXPECT_EQ(outcome.err,
            "Ilvo Models: Protocol line is not valid UTF-8: invalid UTF-8 sequence of 1 byte at byte offset 7\n");
}

// Arguments and input lines holding escape sequences: whatever of them an
// error line shows, the terminal gets one line without a control character.
TEST_F(ModelsProgram, OutsideControlCharactersNeverReachStandardErrorRaw) {
  const std::string esc = "\x1b]0;owned\x07\x1b[2J\r";
  // An absolute path passes the directory check, so the last two cases get as far as reading their
  // input: one line that is not UTF-8, one that is cut off.
  const std::string absolute = (root_ / ("models" + esc)).string();
  const struct {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{esc}, ""},
      {{"--models-runtime", "--models-directory", esc}, ""},
      {{"--models-agent", "--keychain-service", esc, "--models-directory", esc}, ""},
      {{"--models-agent", "--keychain-service", esc, "--models-directory", absolute},
       "{\"id\":\"" + esc + "\xff\",\"method\":\"" + esc + "\"}\n"},
      {{"--models-agent", "--keychain-service", esc, "--models-directory", absolute}, "{\"id\":\"" + esc + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto outcome = run(c.args, c.input);
    EXPECT_NE(outcome.status, 0);
    // Must stop the test when it fails, since the next line takes one off the size and an empty
    // text would wrap.
    ASSERT_TRUE(outcome.err.ends_with('\n')) << outcome.err;
    // Only the final newline is left out, so one inside the text still fails the check.
    const std::string_view line(outcome.err.data(), outcome.err.size() - 1);
    // Taken as unsigned, since bytes from 0x80 up could be negative as plain char and count as
    // controls.
    EXPECT_TRUE(std::ranges::none_of(line, [](unsigned char b) { return b < 0x20 || b == 0x7f; })) << line;
  }
}

TEST_F(ModelsProgram, ClosedOutputIsReportedWhenInputEnds) {
  const auto outcome = agent(R"({"id":"p","method":"providers.nothing"})"
                             "\n"
                             R"({"id":"q","method":"providers.nothing"})"
                             "\n",
                             true);
  // Zero means that no signal, SIGPIPE above all, ended the program: it saw the failed write and
  // reported it itself.
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("Ilvo Models: Could not write to standard output: ")) << outcome.err;
}

}  // namespace
