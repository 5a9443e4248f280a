// The "von-option-marker-v1" kind over the marker echo graphs: each logit
// shows the id and position of the marker fed.
#include "tarnel/runner/von.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model_fixture.h"

namespace tarnel::runner::von {
namespace {

using testing::graphs;
using testing::json;

std::string config_text(const std::string& from, const std::string& to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "von-option-marker-v1", "max_len": 20,
 "special_tokens": {"cls": 1, "sep": 2, "mask": 3, "pad": 0, "mask_text": "[MASK]", "sep_text": "[SEP]"},
 "noul": {"row_order": ["true", "false"], "default_true": "yes", "default_false": "no",
          "zero_shot_prior": {"a": 0.5, "b": 0.25}}})",
                           from, to);
}

using testing::questions_text;

constexpr char echo_graph[] = "marker_echo.onnx";
using Von = testing::KindTest<VonModel, echo_graph, config_text>;

TEST_F(Von, LoadFailuresInOrder) {
  const LoadCase cases[] = {
      {config_text(R"("max_len": 20)", R"("max_len": 7)"), at() + "max_len=7 is too short"},
      {config_text(R"("b": 0.25)", R"("b": 1e999)"),
       at() + "number out of range at line 4 column 50"},  // JSON holds no infinity
      {config_text(R"(["true", "false"])", R"(["false", "true"])"),
       at() + R"(noul.row_order ["false", "true"] is not supported (expected ["true", "false"]))"},
      {config_text(R"("max_len": 20)", R"("max_len": 20, "min_markers": 0)"), "loaded"},
  };
  expect_loads(cases);
  EXPECT_EQ(model().marker_floor(), 1u);
  config(config_text("", ""));
  files.graph = graphs / "pair_echo.onnx";
  EXPECT_EQ(load_error(),
            R"(model files: graph inputs ["input_ids", "attention_mask"] do not match contract M (["input_ids", )"
            R"("attention_mask", "marker_pos", "marker_mask", "qtype"] -> "logits"))");
}

TEST_F(Von, RowsSortedAndBackInQuestionOrder) {
  const VonModel& m = model();
  EXPECT_EQ(m.network().session().times_locked(), 1u);  // the contract check
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  for (const char* state : {R"("red")", R"({"sky": "blue red green yes no low high the sky is blue red"})"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run(json(state), questions);
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    for (const auto& q : encoded->questions) {
      std::vector<std::vector<float>> logits;
      for (const auto& row : q.rows) {
        auto& l = logits.emplace_back();
        for (std::size_t p : row.marker_pos) l.push_back(static_cast<float>(row.input_ids[p] * 10000 + p));
        want.tokens += row.input_ids.size();
      }
      want.answers.push_back({m.layout().option_logits(q, logits), std::nullopt});
      want.truncated = want.truncated || q.state_truncated;
    }
    want.state_tokens = encoded->state.tokens;
    EXPECT_EQ(*got, want);
    // The noul question with default answers has its prior row.
    EXPECT_EQ(encoded->questions[1].rows.size(), 2u);
  }
  auto cut = m.run(json(R"({"sky": "blue red green yes no low high the sky is blue red"})"), questions);
  EXPECT_TRUE(cut->truncated);

  files.graph = graphs / "marker_narrow.onnx";
  auto narrow = model().run(json(R"("red")"), questions);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().to_string(), "model files: logits has shape [4, 1] for 4 rows of up to 3 markers");
}

// The batch graph shows each row's batch: rows go shortest first into
// batches of at most 1024 rows and 8192 padded tokens, and the answers come
// back in question order.
TEST_F(Von, BatchesShortestFirstWithinTheirLimits) {
  using testing::BatchSeen;
  config(config_text(R"("max_len": 20)", R"("max_len": 8192)"));
  files.graph = graphs / "marker_batch.onnx";
  const VonModel& m = model();
  const auto state = json(R"("")");
  auto seen = [&](const std::string& questions) {
    auto got = m.run(state, *tarnel::decision::parse_questions(json(questions)));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? testing::batches_seen(*got) : std::vector<BatchSeen>{};
  };

  // A long question first, then 1025 rows of at most 8 tokens (the width
  // floor): 1024 short rows fill the first batch, the last one goes with
  // the long row.
  std::string questions = testing::choice_questions(1025);
  questions.insert(
      1, R"("long": {"type": "choice", "instructions": ")" + testing::words(40) + R"(", "criteria": ["a", "b"]}, )");
  const auto mixed = seen(questions);
  ASSERT_EQ(mixed.size(), 1026u);
  const float long_width = mixed[0].width;
  EXPECT_GT(long_width, 40);
  EXPECT_EQ(mixed[0].rows, 2);
  EXPECT_EQ(std::ranges::count(mixed, BatchSeen{8, 1024}), 1024);
  EXPECT_EQ(mixed.back(), (BatchSeen{long_width, 2}));

  // Rows of 4096 tokens go two to a batch, rows of 4097 one.
  const float base = seen(testing::choice_questions(1, testing::words(100)))[0].width - 100;
  const auto row_of = [&](float tokens) { return testing::words(static_cast<std::size_t>(tokens - base)); };
  const std::string sized = R"({"a": {"type": "choice", "instructions": ")" + row_of(4097) +
                            R"(", "criteria": ["a", "b"]}, "b": {"type": "choice", "instructions": ")" + row_of(4096) +
                            R"(", "criteria": ["a", "b"]}, "c": {"type": "choice", "instructions": ")" + row_of(4097) +
                            R"(", "criteria": ["a", "b"]}, "d": {"type": "choice", "instructions": ")" + row_of(4096) +
                            R"(", "criteria": ["a", "b"]}})";
  EXPECT_EQ(seen(sized), (std::vector<BatchSeen>{{4097, 1}, {4096, 2}, {4097, 1}, {4096, 2}}));
}

}  // namespace
}  // namespace tarnel::runner::von
