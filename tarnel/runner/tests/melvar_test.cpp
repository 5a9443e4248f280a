// The "melvar-markers-v1" kind over the marker echo graphs: its logits show
// the id and position of every marker fed, its act logits each row's length
// and question kind, so the layout itself is the oracle for the rows.
#include "tarnel/runner/melvar.h"
#include "tarnel/runner/markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kit/json/json.h"
#include "model_fixture.h"
#include "tarnel/decision/layout.h"

namespace tarnel::runner::melvar {
namespace {

using testing::data;
using testing::graphs;
using testing::json;

namespace layout = tarnel::decision::layout;

std::string config_text(const std::string& extra = "", const std::string& max_len = "64") {
  return R"({"engine": "onnx", "layout": "melvar-markers-v1", "max_len": )" + max_len +
         R"(, "head_max_len": 32, "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 3, "mask_text": "[MASK]"})" +
         extra + "}";
}

// One question of each kind. The three colours make the widest row, which is where the "up to 3
// markers" in the shape errors comes from.
const char* const questions_text = R"({
  "colour": {"type": "choice", "instructions": "pick a colour", "criteria": {"red": "the red", "blue": null, "green": "green"}},
  "sky": {"type": "noul", "instructions": "the sky is blue"},
  "level": {"type": "score", "instructions": "score the sky", "criteria": ["low", "high"]}
})";

class Melvar : public testing::ModelDir {
 protected:
  void SetUp() override {
    // The base fixture is set up first, because the next two lines change the files it holds.
    ModelDir::SetUp();
    files.graph = graphs / "marker_echo.onnx";
    config(config_text());
  }
  const MelvarModel& model() { return load<MelvarModel>(); }
};

TEST_F(Melvar, LoadFailuresInOrder) {
  const std::string path = files.config.string();
  // The columns follow from the 168 characters of the default config. Without `max_len` 15 go, and
  // the missing field is reported at the closing brace, column 153. A duplicate is reported as
  // soon as its key is read: the added key ends at column 178, before its value. The engine check
  // comes last, on a config that parses.
  const LoadCase cases[] = {
      {R"({"layout": "melvar-markers-v1", "max_len": 1})",
       "model files: " + path + ": missing field `engine` at line 1 column 45"},
      {config_text().replace(config_text().find(R"("max_len": 64, )"), 15, ""),
       "model files: " + path + ": missing field `max_len` at line 1 column 153"},
      // A nested object fails as it is read, before the keys after it.
      {R"({"engine": "onnx", "layout": "melvar-markers-v1", "special_tokens": {}})",
       "model files: " + path + ": missing field `cls` at line 1 column 70"},
      {config_text().replace(config_text().find(R"("pad": 0, )"), 10, ""),
       "model files: " + path + ": missing field `pad` at line 1 column 157"},
      {config_text().replace(config_text().find(R"("cls": 1)"), 8, R"("cls": 4294967296)"),
       "model files: " + path + ": invalid value: integer `4294967296`, expected u32 at line 1 column 121"},
      {config_text(R"(, "max_len": 3)"), "model files: " + path + ": duplicate field `max_len` at line 1 column 178"},
      {config_text().replace(config_text().find("onnx"), 4, "ONNX"),
       "model files: unsupported engine/layout ONNX/melvar-markers-v1; this runner serves onnx/melvar-markers-v1"},
  };
  expect_loads(cases);
  // The rest of the frame, in order: calibration, tokenizer, network.
  config(config_text(R"(, "contract": 5, "weights_in_memory": "nonsense", "min_markers": 0)"));
  // All three files are missing at once and are then supplied one by one, so each message shows
  // which is read next. The odd values in the config above do not stop the load.
  files.calibration = dir_ / "missing.calibration.json";
  files.tokenizer = dir_ / "missing.tokenizer.json";
  files.graph = dir_ / "missing.onnx";
  EXPECT_EQ(load_error(), "model files: " + files.calibration->string() + ": No such file or directory");
  files.calibration = write("c.json", R"({"temperature": [2.0]})");
  EXPECT_EQ(load_error(), "model files: " + files.tokenizer.string() + ": No such file or directory");
  files.tokenizer = data / "tokenizers" / "markers.json";
  // The graph is still missing here, so the device is refused before the graph file is opened.
  EXPECT_EQ(load_error(Device::metal), "model files: this build of tarnel has no MLX support");
  EXPECT_EQ(load_error(Device::cuda), "model files: this build of tarnel has no CUDA support");
  // rfind with position 0 tests for a prefix; the rest of the message is the runtime's own wording
  // and is left unchecked.
  EXPECT_EQ(load_error().rfind("onnx runtime: File at `", 0), 0u);
  files.graph = graphs / "marker_echo.onnx";
  EXPECT_EQ(load_error(), "loaded");
  // An explicit floor of 0 is kept, not replaced by a default.
  EXPECT_EQ(model().layout().min_markers, 0u);
}

// What the echo graph gives back for a row the layout built.
engine::QuestionLogits echoed(const layout::MelvarRow& row, int qtype) {
  engine::QuestionLogits q;
  // A marker with id 3 at position 7 gives 30007. Float holds such whole numbers exactly, so
  // results can be compared with plain equality.
  for (std::size_t p : row.marker_pos) q.option_logits.push_back(static_cast<float>(row.input_ids[p] * 10000 + p));
  // The act logits show the unpadded row length and the kind number, so swapped rows or kinds
  // would not match.
  q.act_logits = std::vector<float>{static_cast<float>(row.input_ids.size()), static_cast<float>(qtype)};
  return q;
}

TEST_F(Melvar, RunsRowsOfTheLayout) {
  const MelvarModel& m = model();
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  // Plain text, an object whose array holds the marker text, and an empty state, which must still
  // produce a row for each question.
  for (const char* state : {R"("the sky is blue")", R"({"sky": ["blue", "[MASK]"], "a": 1})", R"("")"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run_json(json(state), json(questions_text));
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    // Kind numbers in the order of the questions: choice is 0, noul is 2 and score is 1.
    const int kinds[] = {0, 2, 1};
    for (std::size_t j = 0; j < 3; ++j) {
      want.answers.push_back(echoed(encoded->rows[j], kinds[j]));
      // Tokens are summed over the rows, so a state repeated in three rows is counted three times
      // here, while state_tokens counts it once.
      want.tokens += encoded->rows[j].input_ids.size();
    }
    want.state_tokens = encoded->state_tokens;
    EXPECT_EQ(*got, want);
    // A state holding the marker text adds no marker.
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(got->answers[j].option_logits.size(), questions.entries[j].second.option_count());
  }
  // Three states with one batch each; the encode calls take no lock.
  EXPECT_EQ(m.network().session().times_locked(), 3u);

  // No questions: nothing runs, the state is still counted.
  auto none = m.run(json(R"("the sky is blue")"), engine::Questions{});
  ASSERT_TRUE(none);
  // No answers, no tokens fed, 4 state words, not truncated.
  EXPECT_EQ(*none, (engine::RunResult{{}, 0, 4, false}));
  EXPECT_EQ(m.network().session().times_locked(), 3u);
}

TEST_F(Melvar, BatchTensors) {
  // The pad id is 9 rather than 0 so that padding cannot be mistaken for zero filling, and the
  // floor of 8 exceeds the widest row's 3 markers so that it decides the marker width.
  markers::Plan plan{.pad = 9, .min_markers = 8};
  const layout::MelvarRow melvar_rows[] = {
      {{1, 5, 3, 3, 2}, {2, 3}, false},
      {{1, 3, 3, 3, 5, 5, 5, 2}, {1, 2, 3}, false},
      {{1, 2}, {}, false},
  };
  // The last value of each row is its question kind. The kinds 0, 2, 1 are out of numeric order,
  // so qtype must follow the rows.
  const markers::Row r0{melvar_rows[0].input_ids, melvar_rows[0].marker_pos, 0},
      r1{melvar_rows[1].input_ids, melvar_rows[1].marker_pos, 2},
      r2{melvar_rows[2].input_ids, melvar_rows[2].marker_pos, 1};
  const markers::Row* rows[] = {&r0, &r1, &r2};
  auto in = markers::batch_inputs(rows, plan);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->rows, 3);
  // The token width is that of the longest row, the second with 8 ids; it equals the marker floor
  // here only by the choice of data.
  EXPECT_EQ(in->width, 8);
  // Shorter rows are padded on the right, so marker positions stay valid without shifting.
  EXPECT_EQ(in->input_ids, (std::vector<std::int64_t>{1, 5, 3, 3, 2, 9, 9, 9,  //
                                                      1, 3, 3, 3, 5, 5, 5, 2,  //
                                                      1, 2, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(in->attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 0, 0, 0,  //
                                                           1, 1, 1, 1, 1, 1, 1, 1,  //
                                                           1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(in->markers->width, 8);
  // Unused marker slots hold position 0, which is also a real token position; only the mask below
  // tells them apart.
  EXPECT_EQ(in->markers->positions, (std::vector<std::int64_t>{2, 3, 0, 0, 0, 0, 0, 0,  //
                                                               1, 2, 3, 0, 0, 0, 0, 0,  //
                                                               0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(in->markers->mask, (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 0,  //
                                                          1, 1, 1, 0, 0, 0, 0, 0,  //
                                                          0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(in->qtype, (std::vector<std::int64_t>{0, 2, 1}));

  // The floor is kept as given: 0 and rows without markers give [rows, 0];
  // a floor no tensor could hold fails instead of aborting.
  plan.min_markers = 0;
  in = markers::batch_inputs(std::span(rows).subspan(2), plan);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->markers->width, 0);
  EXPECT_TRUE(in->markers->positions.empty());
  // Three rows of 2^40 markers fit a 64-bit count but not memory. With 2^63 or the largest value,
  // 3 times the width wraps around in 64 bits, and the width itself does not fit a signed
  // dimension. The message must still print the floor as given.
  for (std::uint64_t huge : {std::uint64_t{1} << 40, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    plan.min_markers = huge;
    in = markers::batch_inputs(rows, plan);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().to_string(),
              "model files: a tensor of [3, " + std::to_string(huge) + "] is too large to allocate");
  }
}

TEST_F(Melvar, BatchesOf32768Tokens) {
  // A state longer than any row: every row is cut to 512 ids, 64 to a batch.
  config(config_text("", "512"));
  // Loaded only now, so that it picks up the 512 limit set above.
  const MelvarModel& m = model();
  std::string state;
  // Each `red ` is one token, so the state has 600 against a row limit of 512.
  for (int i = 0; i < 600; ++i) state += "red ";
  std::string questions = "{";
  // At 512 ids a row, 32768 / 512 = 64 rows fill a batch, so 129 questions need two full batches
  // and one of a single row.
  for (int i = 0; i < 129; ++i)
    questions +=
        (i ? ", " : "") + std::string("\"q") + std::to_string(i) + R"(": {"type": "noul", "instructions": "the sky"})";
  questions += "}";
  kit::json::Value state_value{state};
  auto got = m.run_json(state_value, json(questions));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(m.network().session().times_locked(), 3u);  // 64 + 64 + 1
  EXPECT_EQ(got->answers.size(), 129u);
  // Every row is cut to exactly the limit: 129 * 512 = 66048 tokens fed.
  EXPECT_EQ(got->tokens, 129u * 512u);
  // The state is counted before the cut, so this stays at 600.
  EXPECT_EQ(got->state_tokens, 600u);
  EXPECT_TRUE(got->truncated);
  // Checked on every answer, so rows in the second and third batch are shown to be full length and
  // of kind 2 as well.
  for (const auto& a : got->answers) EXPECT_EQ(a.act_logits, (std::vector<float>{512, 2}));
}

TEST_F(Melvar, RefusesOutputsItCannotRead) {
  struct Case {
    std::string graph;
    std::string error;
  };
  // Three questions make three rows, and each graph breaks one output: too few rows, too few
  // markers, too few act rows, no act output, or a third dimension that is not squeezed away. An
  // additional output is harmless, so the last case expects success.
  const Case cases[] = {
      {"marker_short_rows.onnx", "model files: logits has shape [2, 3] for 3 rows of up to 3 markers"},
      {"marker_narrow.onnx", "model files: logits has shape [3, 1] for 3 rows of up to 3 markers"},
      {"marker_short_act.onnx", "model files: act_logits has shape [2, 2] for 3 rows of up to 3 markers"},
      {"marker_no_act.onnx", "model files: the graph has no output act_logits"},
      {"marker_act_3d.onnx", "model files: act_logits: shape [1, 3, 2] is incompatible with two dimensions"},
      {"marker_extra.onnx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    // The graph is swapped before model() is called. These graphs load; the errors come from the
    // run's result.
    files.graph = graphs / c.graph;
    auto got = model().run_json(json(R"("the sky")"), json(questions_text));
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error);
  }
}

TEST_F(Melvar, CallerTextSpellsNoControlToken) {
  const MelvarModel& m = model();
  // The tokenizer's special texts joined the layout's cleaning list,
  // longest first.
  EXPECT_EQ(m.layout().sanitize, (std::vector<std::string>{"[MASK]", "[PAD]", "[CLS]", "[SEP]", "<ctl>"}));
  // The last word joins `[CLS]` to its neighbours without spaces, so cleaning cannot depend on
  // word boundaries.
  const std::string all = "[PAD] [CLS] [SEP] [MASK] <ctl> red[CLS]blue";
  // The text goes into the instructions, the option name and its description; the state below is
  // the fourth place.
  const auto questions =
      *tarnel::decision::parse_questions(json(R"({"q": {"type": "choice", "instructions": ")" + all +
                                              R"(", "criteria": {")" + all + R"(": ")" + all + R"("}}})"));
  kit::json::Value state{all};
  auto encoded = m.encode(state, questions);
  ASSERT_TRUE(encoded);
  const layout::MelvarRow& row = encoded->rows[0];
  // One option gives one marker, though `[MASK]` was spelled in all four texts.
  ASSERT_EQ(row.marker_pos.size(), 1u);
  // Position 0 and the marker's position may hold their control ids; elsewhere the pad, cls and
  // mask ids must not appear.
  for (std::size_t i = 0; i < row.input_ids.size(); ++i) {
    const auto id = row.input_ids[i];
    if (i == 0)
      EXPECT_EQ(id, 1u);
    else if (i == row.marker_pos[0])
      EXPECT_EQ(id, 3u);
    else if (id == 2u)
      continue;  // the layout's own separators, counted below
    else
      EXPECT_TRUE(id > 3u && id != 29u) << "id " << id << " at " << i;
  }
  // The loop skips id 2 wherever it stands, so only this exact count would reveal a separator that
  // came from the caller's text.
  EXPECT_EQ(std::ranges::count(row.input_ids, 2u), 3);
}

// As the model store calls it: a model directory of its four files, CPU,
// 4 threads, one question per run.
TEST(MelvarStore, OneQuestionPerRun) {
  const auto dir = graphs / "melvar-en";
  // The order is graph, tokenizer, config, calibration.
  const ModelFiles files{dir / "melvar-en.onnx", dir / "melvar-en.tokenizer.json", dir / "melvar-en.json",
                         dir / "melvar-en.calibration.json"};
  // Goes through the general loader, which is given no model type and has to find the kind from
  // the files. The result is used through a pointer, unlike the typed fixture above.
  auto e = engine::load(files, Device::cpu, 4);
  ASSERT_TRUE(e) << e.error().to_string();
  const auto all = *tarnel::decision::parse_questions(json(questions_text));
  for (const auto& [id, question] : all) {
    SCOPED_TRACE(id);
    // A fresh set for each question, so every run has a single row and its marker width comes from
    // that question alone.
    engine::Questions one;
    one[id] = question;
    auto got = (*e)->run(json(R"("the sky is blue")"), one);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->answers.size(), 1u);
    EXPECT_EQ(got->answers[0].option_logits.size(), question.option_count());
    // The act logits are optional, so their presence is asserted before the next line dereferences
    // them.
    ASSERT_TRUE(got->answers[0].act_logits);
    EXPECT_EQ(got->answers[0].act_logits->size(), 2u);
    EXPECT_FALSE(got->truncated);
  }
}

TEST_F(Melvar, StopAndConcurrentRuns) {
  // The checks themselves are the fixture's; this kind supplies a heavy graph, a state and its
  // three questions.
  expect_concurrent_runs_and_stop("marker_heavy.onnx", R"("the sky is blue")", questions_text);
}

}  // namespace
}  // namespace tarnel::runner::melvar
