// The local decision backend over the generated "melvar-en" model set, and
// the Tarnel worker's reply rules over a scripted engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "brask/decision/local.h"
#include "kit/json/json.h"

namespace brask::decision::local {
namespace {

namespace fs = std::filesystem;
namespace engine = tarnel::runner::engine;

// Throws on text that does not parse, so a typo in a fixture fails the test at once.
Value json(std::string_view text) { return kit::json::from_text<Value>(text).value(); }

// Throws if the catalog has no such row. The result refers to the catalog's own entry, not to a
// copy.
const Manifest& melvar_row() { return *manifest("melvar-en").value(); }

// Answers each run from a script, one entry per run, and records the
// question ids it was asked.
class ScriptedEngine final : public engine::Engine {
 public:
  // asked is borrowed and must outlive the engine; the tests read it after the model that owns the
  // engine is gone.
  explicit ScriptedEngine(std::vector<engine::RunResult> script, std::vector<std::string>* asked)
      : script_(std::move(script)), asked_(asked) {}
  std::expected<engine::RunResult, tarnel::runner::Error> run(const Value&, const engine::Questions& questions,
                                                              std::stop_token) const override {
    for (const auto& [id, _] : questions) asked_->push_back(id);
    // A run beyond the end of the script throws from at, so an unexpected extra run fails the test
    // instead of reading past the vector.
    return script_.at(next_++);
  }

 private:
  std::vector<engine::RunResult> script_;
  std::vector<std::string>* asked_;
  // Mutable because run is const in the interface. It is not synchronized, so the engine suits
  // calls from one thread, as the infer helper makes them.
  mutable std::size_t next_ = 0;
};

// One run result with a single score set, which is what a run for one question must return. tokens
// is the count that infer adds up, and pair is the optional second set of scores.
engine::RunResult scores(std::vector<float> options, std::uint64_t tokens = 5,
                         std::optional<std::vector<float>> pair = std::nullopt) {
  return {{{std::move(options), std::move(pair)}}, tokens, 3, false};
}

// The three kinds of question, which need 2, 2 and 3 scores in that order.
const char* const three_questions =
    R"({"a":{"type":"noul","instructions":"is it?"},)"
    R"("b":{"type":"choice","instructions":"which?","criteria":{"x":"one","y":"two"}},)"
    R"("c":{"type":"score","instructions":"how much?","criteria":["low","mid","high"]}})";

// Calls LoadedModel::infer directly, with an empty calibration and the scripted engine, so neither
// files nor a worker thread are involved.
DecisionResult<DecisionResponse> infer(std::vector<engine::RunResult> script, const char* questions,
                                       std::vector<std::string>* asked) {
  const LoadedModel model(tarnel::decision::Calibration::from_file({}), melvar_row(),
                          std::make_unique<ScriptedEngine>(std::move(script), asked));
  return model.infer(json(R"("state")"), tarnel::decision::parse_questions(json(questions)).value());
}

// The usage must be 7 + 11 + 13 = 31 input tokens. For b the scores 2 and -1 favour the first
// option, x. The first run also carries a finite pair, which must be accepted.
TEST(LoadedModel, OneRunPerQuestionInIdOrderWithTokensSummed) {
  std::vector<std::string> asked;
  auto got =
      infer({scores({0.f, 1.f}, 7, std::vector<float>{0.f, 1.f}), scores({2.f, -1.f}, 11), scores({0.f, 1.f, 2.f}, 13)},
            three_questions, &asked);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got->model, "melvar-en@" + melvar_row().revision);
  ASSERT_TRUE(got->usage);
  EXPECT_EQ(got->usage->input_tokens, 31u);
  EXPECT_EQ(got->usage->output_tokens, 0u);
  EXPECT_EQ(got->answers.size(), 3u);
  EXPECT_EQ(std::get<ChoiceAnswer>(got->answers.at("b")).choice, "x");
}

// Each script breaks one rule of the reply check and is matched to its message. The size cases run
// in both directions, too many scores and too few, and the last one shows that a good first answer
// does not survive a bad second one.
TEST(LoadedModel, RefusedRuns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const char* const noul = R"({"a":{"type":"noul","instructions":"is it?"}})";
  const char* const five = R"({"a":{"type":"choice","instructions":"i","criteria":{"1":1,"2":2,"3":3,"4":4,"5":5}}})";
  const std::string invalid_scores = "The local model returned invalid option scores.";
  // Its scores are valid on purpose, so the truncated flag alone must cause the refusal.
  engine::RunResult cut = scores({0.f, 1.f});
  cut.truncated = true;
  const struct {
    const char* name;
    const char* questions;
    std::vector<engine::RunResult> script;
    std::string message;
  } cases[] = {
      {"cut state with good scores",
       noul,
       {cut},
       "The state exceeds this decision model's context. Supply a shorter state."},
      {"no score set", noul, {engine::RunResult{{}, 1, 1, false}}, "The local model returned an invalid answer count."},
      {"two score sets",
       noul,
       {engine::RunResult{{{{0.f, 1.f}, {}}, {{0.f, 1.f}, {}}}, 1, 1, false}},
       "The local model returned an invalid answer count."},
      {"noul with three scores", noul, {scores({0.f, 1.f, 2.f})}, invalid_scores},
      {"five labels, four scores", five, {scores({0.f, 1.f, 2.f, 3.f})}, invalid_scores},
      {"NaN score", noul, {scores({nan, 1.f})}, invalid_scores},
      {"pair of one", noul, {scores({0.f, 1.f}, 5, std::vector<float>{1.f})}, invalid_scores},
      {"infinite pair",
       noul,
       {scores({0.f, 1.f}, 5, std::vector<float>{1.f, std::numeric_limits<float>::infinity()})},
       invalid_scores},
      {"second question fails", three_questions, {scores({0.f, 1.f}), scores({0.f})}, invalid_scores},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto got = infer(c.script, c.questions, &asked);
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// Covers the three ways a call can end: with a reply, with a body that throws, and with a stop. An
// exception must not escape the worker's thread, where it would terminate the process; the caller
// gets the given message and not "boom".
TEST(RunDetached, RepliesStopsAndThrows) {
  const char* const stopped = "The local decision worker stopped unexpectedly.";
  auto answered = run_detached(
      "tarnel-decision",
      [] {
        return DecisionResult<DecisionResponse>(DecisionResponse{"m", {}, {}});
      },
      {}, stopped);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->model, "m");

  auto threw = run_detached(
      "tarnel-decision", []() -> DecisionResult<DecisionResponse> { throw std::runtime_error("boom"); }, {}, stopped);
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().message, stopped);

  // Stopped while the worker runs: the call returns at once and the
  // worker's later reply goes nowhere.
  auto release = std::make_shared<std::latch>(1);
  // Declared before the thread that uses it by reference. The jthread is destroyed first and
  // joins, so the source is still alive when the stop is requested.
  std::stop_source source;
  std::jthread stopper([&] { source.request_stop(); });
  // The body cannot finish before the latch is released further down, so the call can return here
  // only because of the stop. It makes no difference whether the stop comes before or during the
  // wait.
  auto cut = run_detached(
      "tarnel-decision",
      [release]() -> DecisionResult<DecisionResponse> {
        release->wait();
        return DecisionResponse{"late", {}, {}};
      },
      source.get_token(), stopped);
  // Not fatal, so that the latch below is released even on failure; an early return would leave
  // the worker blocked.
  EXPECT_FALSE(cut);
  // The worker may run on after the test has ended, which is why its closure shares ownership of
  // the latch.
  release->count_down();
}

TEST(RunDetached, ConcurrentCallsEachHaveTheirOwnThread) {
  // Each body waits for the other: a shared thread would never finish.
  auto both = std::make_shared<std::latch>(2);
  const auto body = [both]() -> DecisionResult<DecisionResponse> {
    both->arrive_and_wait();
    return DecisionResponse{"m", {}, {}};
  };
  // The async policy forces a real second thread. A deferred task would not start until get, and
  // the call below would wait for its partner forever.
  auto other = std::async(std::launch::async, [&] { return run_detached("tarnel-decision", body, {}, "stopped"); });
  EXPECT_TRUE(run_detached("tarnel-decision", body, {}, "stopped"));
  EXPECT_TRUE(other.get());
}

// A model store holding the generated "melvar-en" set under its catalog
// names; the row's other files are placeholders.
class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "decision-local-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the directory's name can be
    // taken from pattern only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    // Walks the catalog row and not the generated directory, so the store holds each file the row
    // lists. A file the generated set lacks is written as a placeholder, since a missing one can
    // make the model count as not installed.
    for (const auto& f : melvar_row().files) {
      const fs::path generated = fs::path(TARNEL_MELVAR_DIR) / f.file;
      if (fs::exists(generated))
        fs::copy_file(generated, base / f.file);
      else
        std::ofstream(base / f.file) << "placeholder";
    }
  }
  void TearDown() override { fs::remove_all(base); }

  // Goes through the public entry point, so it covers validation, file lookup, the worker thread
  // and the final check. Both arguments are pasted into JSON text: model goes between quotes, and
  // questions must be a complete object.
  DecisionResult<DecisionResponse> evaluate(std::string_view model = "melvar-en",
                                            std::string_view questions = three_questions) {
    auto request =
        kit::json::from_text<DecisionRequest>(R"({"state":{"text":"the sky is blue"},"model":")" + std::string(model) +
                                              R"(","questions":)" + std::string(questions) + "}");
    EXPECT_TRUE(request) << request.error().to_string();
    return Tarnel(ModelStore(base)).evaluate(*request, {});
  }

  fs::path base;
};

// Checks the shape of the result and not the scores, which depend on the generated model.
TEST_F(LocalStore, AnswersOnTheGeneratedModel) {
  auto got = evaluate();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->model, "melvar-en@" + melvar_row().revision);
  EXPECT_EQ(got->answers.size(), 3u);
  ASSERT_TRUE(got->usage);
  EXPECT_GT(got->usage->input_tokens, 0u);
}

TEST_F(LocalStore, Failures) {
  // Returns the change instead of making it, because the loop builds a new directory before each
  // case. The path is joined when the change runs, so it uses the base of that moment.
  const auto damage = [&](const char* file, const char* bytes) {
    return [=, this] { std::ofstream(base / file, std::ios::trunc) << bytes; };
  };
  const struct {
    const char* name;
    std::function<void()> change;
    std::string model;
    std::string message;
  } cases[] = {
      {"id differing in case", [] {}, "Melvar-en", "Unknown local decision model: Melvar-en"},
      {"missing file", [&] { fs::remove(base / "melvar-en.onnx"); }, "melvar-en",
       melvar_row().name + " (melvar-en) is not installed."},
      {"calibration with trailing text", damage("melvar-en.calibration.json", "{} x"), "melvar-en",
       "Invalid local decision calibration."},
      {"damaged graph", damage("melvar-en.onnx", "not a graph"), "melvar-en",
       "Could not load the local decision model."},
      {"damaged configuration", damage("melvar-en.json", "{"), "melvar-en", "Could not load the local decision model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old directory has to go first: SetUp overwrites base, and the previous path would be
    // lost. Starting over keeps one case's damage out of the next.
    TearDown();
    SetUp();
    c.change();
    auto got = evaluate(c.model);
    ASSERT_FALSE(got);
    // Compares just the start of the message, and prints the full error on a mismatch.
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().to_string();
  }
}

// The store refuses a directory in a file's place; loading straight from a
// directory still reports the system's reason for it.
TEST_F(LocalStore, CalibrationThatIsADirectory) {
  fs::remove(base / "melvar-en.calibration.json");
  fs::create_directory(base / "melvar-en.calibration.json");
  // Calls load without the store. The calibration is the first file it reads, so the result does
  // not depend on the others.
  auto got = LoadedModel::load(melvar_row(), base);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Is a directory");
}

}  // namespace
}  // namespace brask::decision::local
