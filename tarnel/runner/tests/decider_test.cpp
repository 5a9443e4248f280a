// The "decider-slots-v1" kind over the slot echo graphs: label j of a row
// is the id at the row's last token plus 1000 · j.
#include "tarnel/runner/decider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model_fixture.h"

namespace tarnel::runner::decider {
namespace {

using testing::graphs;
using testing::json;

std::string config_text(const std::string& from, const std::string& to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "decider-slots-v1", "contract": {"seq_multiple": 4},
 "max_ctx_tokens": 6, "max_options": 4, "min_options": 2, "max_levels": 4, "isolated_levels": true,
 "isolated_row_temperature": 1500, "index_arrays_min_len": 100, "neutralize_none": false, "independent_rows": true,
 "labels": {"narrow": 4, "strings": ["A", "B", "C", "D"], "ids": [5, 6, 7, 8], "open_ids": [9]},
 "special_tokens": {"pad": 0}})",
                           from, to);
}

const char* const questions_text = R"({
  "colour": {"type": "choice", "instructions": "pick a colour , the sky is blue", "criteria": {"red": "the red", "blue": null, "green": "green"}},
  "sky": {"type": "noul", "instructions": "the sky is blue"},
  "level": {"type": "score", "instructions": "score", "criteria": ["low", "high", "low"]}
})";

constexpr char echo_graph[] = "slot_decider_echo.onnx";
using Decider = testing::KindTest<DeciderModel, echo_graph, config_text>;

TEST_F(Decider, LoadFailuresInOrder) {
  const LoadCase cases[] = {
      {config_text(R"("strings": ["A", "B", "C", "D"])", R"("strings": ["A", "B", "C", "D", "E"])"),
       at() + "labels: 5 strings but 4 ids"},
      {config_text(R"("max_options": 4)", R"("max_options": 5)"),
       at() + "labels: 4 labels cannot cover narrow=4, max_options=5, max_levels=4"},
      {config_text(R"("min_options": 2)", R"("min_options": 0)"),
       at() + "min_options=0 does not fit max_options=4 / max_levels=4"},
      {config_text(R"("isolated_row_temperature": 1500)", R"("isolated_row_temperature": 0)"),
       at() + "isolated_row_temperature must be positive, got 0"},
      {config_text(R"("independent_rows": true)", R"("independent_rows": false)"),
       at() + "neutralize_none and packed rows (independent_rows=false) are not supported"},
      {config_text(R"("seq_multiple": 4)", R"("seq_multiple": 0)"), at() + "contract.seq_multiple must be positive"},
      {config_text(R"("contract": {"seq_multiple": 4})", R"("contract": [4], "weights_in_memory": "bf16")"), "loaded"},
      {config_text(R"("contract": {"seq_multiple": 4})", R"("contract": [4], "weights_in_memory": true)"),
       at() + "expected value at line 1 column 88"},
  };
  expect_loads(cases);
  config(config_text("", ""));
  files.graph = graphs / "slot_decider_three_inputs.onnx";
  EXPECT_EQ(load_error(), R"(model files: graph inputs ["input_ids", "attention_mask", "slot_pos"] do not match the )"
                          R"(decider contract (["input_ids", "slot_pos"] -> "label_logits"))");
  files.graph = graphs / "slot_guard_echo.onnx";
  EXPECT_EQ(load_error(), R"(model files: graph inputs ["input_ids", "last_pos"] do not match the )"
                          R"(decider contract (["input_ids", "slot_pos"] -> "label_logits"))");
}

TEST_F(Decider, PackedAndIsolatedRows) {
  const DeciderModel& m = model();
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  for (const char* state : {R"("the sky")", R"("the sky is blue red green yes no")"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run(json(state), questions);
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    for (const auto& q : encoded->questions) {
      engine::QuestionLogits a;
      for (const auto& row : q.rows) {
        const double slot = row.back();
        if (q.isolated)
          a.option_logits.push_back(static_cast<float>(tarnel::decision::decider::log_sigmoid(1000.0 / 1500.0)));
        else
          for (std::size_t k = 0; k < q.option_count; ++k)
            a.option_logits.push_back(static_cast<float>(slot + 1000.0 * static_cast<double>(k)));
        want.tokens += row.size();
      }
      want.answers.push_back(std::move(a));
    }
    want.state_tokens = encoded->context.full_len;
    want.truncated = encoded->context.truncated;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(encoded->questions[2].rows.size(), 3u);
  }
  auto cut = m.run(json(R"("the sky is blue red green yes no")"), questions);
  EXPECT_TRUE(cut->truncated);
  // The lock is taken by every run, one without questions too.
  EXPECT_EQ(m.session().times_locked(), 3u);
  auto none = m.run(json(R"("the sky")"), engine::Questions{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->answers.size(), 0u);
  EXPECT_EQ(none->tokens, 0u);
  EXPECT_EQ(m.session().times_locked(), 4u);
}

TEST_F(Decider, RefusesLabelLogitsItCannotRead) {
  struct Case {
    std::string graph;
    std::string error;
  };
  const Case cases[] = {
      {"slot_decider_one_label.onnx", "model files: label_logits has shape [5, 1] for 5 rows of up to 3 options"},
      {"slot_decider_short_rows.onnx", "model files: label_logits has shape [4, 4] for 5 rows of up to 3 options"},
      {"slot_decider_1d.onnx", "model files: label_logits: shape [5] is incompatible with two dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    files.graph = graphs / c.graph;
    auto got = model().run_json(json(R"("the sky")"), json(questions_text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST_F(Decider, StopAndConcurrentRuns) {
  expect_concurrent_runs_and_stop("slot_decider_heavy.onnx", R"("the sky is blue")", questions_text);
}

// The batch graph shows each row's batch: rows are rounded up to the
// contract's multiple of 4 and go shortest first, so two short rows share a
// batch of their own and the two long ones (3 x their width passes 8192
// tokens) another.
TEST_F(Decider, BatchWidthsRoundedAndShortRowsFirst) {
  using testing::BatchSeen;
  files.graph = graphs / "slot_decider_batch.onnx";
  const DeciderModel& m = model();
  const std::string long_text = testing::words(3001);
  const auto questions = *tarnel::decision::parse_questions(json(R"({"a": {"type": "choice", "instructions": ")" +
                                                                 long_text + R"(", "criteria": ["a", "b"]},
          "b": {"type": "choice", "instructions": "x", "criteria": ["a", "b"]},
          "c": {"type": "choice", "instructions": ")" + long_text +
                                                                 R"( x", "criteria": ["a", "b"]},
          "d": {"type": "choice", "instructions": "x x x", "criteria": ["a", "b"]}})"));
  const auto state = json(R"("sky")");
  auto encoded = m.encode(state, questions);
  ASSERT_TRUE(encoded);
  const auto length = [&](std::size_t q) { return encoded->questions[q].rows[0].size(); };
  const std::size_t short_len = std::max(length(1), length(3)), long_len = std::max(length(0), length(2));
  ASSERT_NE(short_len % 4, 0u);  // the rounding shows
  const auto round4 = [](std::size_t n) { return static_cast<float>((n + 3) / 4 * 4); };
  auto got = m.run(state, questions);
  ASSERT_TRUE(got) << got.error().to_string();
  const BatchSeen longs{round4(long_len), 2}, shorts{round4(short_len), 2};
  EXPECT_EQ(testing::batches_seen(*got), (std::vector<BatchSeen>{longs, shorts, longs, shorts}));
}

}  // namespace
}  // namespace tarnel::runner::decider
