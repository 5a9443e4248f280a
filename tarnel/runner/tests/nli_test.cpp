// The "nli-pairs-v1" kind over the pair echo graph: a row's classes are
// [its length, the sum of its ids, the batch width].
#include "tarnel/runner/nli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "model_fixture.h"

namespace tarnel::runner::nli {
namespace {

using testing::graphs;
using testing::json;

// With an empty `from` the text comes back unchanged. A `from` that isn't in the text makes
// std::string::replace throw, so an edit here that no longer matches a test's search text, spaces
// included, breaks that test at once.
std::string config_text(const std::string& from, const std::string& to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "nli-pairs-v1", "max_len": 12,
 "special_tokens": {"cls": 1, "sep": 2, "pad": 0}, "classes": {"entailment": 1, "not_entailment": 0},
 "templates": {"choice": {"with_description": "{instructions} : {option}", "without_description": "{label}"},
   "score": "{level} {description}", "noul_pair": "{instructions} {description}", "noul_single": "{instructions}"}})",
                           from, to);
}

// Six rows in all, the count that the score shape errors below name: two options for colour, a
// single row for sky, which has no criteria, and three for level, where the repeated "low" keeps a
// row of its own.
const char* const questions_text = R"({
  "colour": {"type": "choice", "instructions": "pick a colour", "criteria": {"red": "the red", "blue": null}},
  "sky": {"type": "noul", "instructions": "the sky is blue"},
  "level": {"type": "score", "instructions": "score", "criteria": ["low", "high", "low"]}
})";

// A named array, because a string literal can't be a template argument.
constexpr char echo_graph[] = "pair_echo.onnx";
using Nli = testing::KindTest<NliModel, echo_graph, config_text>;

TEST_F(Nli, LoadFailuresInOrder) {
  // The column in the last case depends on the exact spacing of the first line of config_text: the
  // second `"max_len"` key takes columns 61 to 69, and the error points at its closing quote.
  const LoadCase cases[] = {
      {config_text(R"("not_entailment": 0)", R"("not_entailment": 1)"),
       at() + "classes: entailment and not_entailment share a column"},
      {config_text(R"("noul_single": "{instructions}")", R"("noul_single": "{label}")"),
       at() + R"(template "{label}" uses unknown field {label})"},
      {config_text(R"("max_len": 12,)", R"("max_len": 12, "max_len": 3,)"),
       at() + "duplicate field `max_len` at line 1 column 69"},
  };
  expect_loads(cases);
  // The last case left its broken text in m.json, so a valid one must be written back before the
  // device and graph errors can show.
  config(config_text("", ""));
  EXPECT_EQ(load_error(Device::metal), "model files: this build of tarnel has no MLX support");
  files.graph = graphs / "marker_echo.onnx";
  EXPECT_EQ(load_error(), R"(model files: graph inputs ["input_ids", "attention_mask", "marker_pos", "marker_mask", )"
                          R"("qtype"] do not match contract P (["input_ids", "attention_mask"] -> "scores"))");
}

TEST_F(Nli, PairRowsToOptionLogits) {
  const NliModel& m = model();
  // The contract check took the lock once.
  EXPECT_EQ(m.network().session().times_locked(), 1u);
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  // The second state is too long for max_len 12 beside its questions, so both whole and shortened
  // rows are compared.
  for (const char* state : {R"("red")", R"("the sky is blue red green yes no")"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run(json(state), questions);
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    for (const auto& q : encoded->questions) {
      engine::QuestionLogits a;
      for (const auto& row : q.rows) {
        const auto sum = static_cast<float>(std::accumulate(row.begin(), row.end(), 0.0));
        // Entailment is column 1, the sum, and not_entailment is column 0, the length. A single
        // row answers with both as {not_entailment, entailment}; otherwise each row gives its
        // option just the entailment score.
        if (q.single)
          a.option_logits = {static_cast<float>(row.size()), sum};
        else
          a.option_logits.push_back(sum);
        // Tokens are counted before padding, and a state repeated over several rows counts each
        // time.
        want.tokens += row.size();
      }
      want.truncated = want.truncated || q.state_truncated;
      want.answers.push_back(std::move(a));
    }
    want.state_tokens = encoded->state_tokens;
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(encoded->questions[1].single);
  }
  auto cut = m.run(json(R"("the sky is blue red green yes no")"), questions);
  EXPECT_TRUE(cut->truncated);
  // The state has eight words, and all eight are counted although the rows hold a shortened state.
  EXPECT_EQ(cut->state_tokens, 8u);

  // Short rows are widened to 8, with pad ids and a zero mask.
  const std::uint32_t short_row[] = {1, 2};
  // Pad id 7 is neither zero nor an id of the row, so a fill with default zeros would show.
  auto in = net::token_inputs(std::vector<std::span<const std::uint32_t>>{short_row}, 7, min_width);
  EXPECT_EQ(in->width, 8);
  EXPECT_EQ(in->input_ids, (std::vector<std::int64_t>{1, 2, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(in->attention_mask, (std::vector<std::int64_t>{1, 1, 0, 0, 0, 0, 0, 0}));

  // Without questions there are no rows and no tokens to run, yet the state is still measured: one
  // token for "red".
  auto none = m.run(json(R"("red")"), engine::Questions{});
  EXPECT_EQ(*none, (engine::RunResult{{}, 0, 1, false}));

  files.graph = graphs / "pair_narrow.onnx";
  // This load replaces the engine that `m` refers to, so `m` must not be used from here on.
  auto narrow = model().run(json(R"("red")"), questions);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().to_string(), "model files: scores has shape [6, 1] for 6 rows; the classes need 2 columns");
}

// A class column past any output width (2^64 - 1, whose "+ 1" wraps) loads,
// and every run with rows is refused before a score is read.
TEST_F(Nli, ClassColumnOutsideTheScores) {
  config(config_text(R"("entailment": 1)", R"("entailment": 18446744073709551615)"));
  auto got = model().run(json(R"("red")"), *tarnel::decision::parse_questions(json(questions_text)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "model files: scores has shape [6, 3] for 6 rows; the classes need 18446744073709551616 columns");
  // Even the widest signed column count, 2^63 - 1, is below the column asked for; a negative or
  // zero width must not pass through conversion or wrapping either.
  for (const std::int64_t cols : {std::int64_t{-1}, std::int64_t{0}, std::numeric_limits<std::int64_t>::max()})
    EXPECT_FALSE(check_scores({.entailment = std::numeric_limits<std::uint64_t>::max()}, 1, cols, 1));
  // Columns count from zero: three of them hold column 2 but not column 3, whichever class asks
  // for it.
  EXPECT_TRUE(check_scores({.entailment = 2, .not_entailment = 0}, 1, 3, 1));
  EXPECT_FALSE(check_scores({.entailment = 0, .not_entailment = 3}, 1, 3, 1));
}

// 4097 rows of at most 8 tokens: 4096 rows (32768 padded tokens) in the
// first batch, one in the second; the entailment column reads the batch's
// row count.
TEST_F(Nli, BatchesOfAtMost4096Rows) {
  // Both classes move to columns that only the batch graph has, so the option logits carry batch
  // sizes instead of id sums.
  config(config_text(R"("entailment": 1, "not_entailment": 0)", R"("entailment": 3, "not_entailment": 2)"));
  files.graph = graphs / "pair_batch.onnx";
  std::string labels;
  for (int i = 0; i < 4097; ++i) labels += (i ? ", \"" : "\"") + std::to_string(i) + "\"";
  const auto questions = *tarnel::decision::parse_questions(
      json(R"({"many": {"type": "choice", "instructions": "i", "criteria": [)" + labels + "]}}"));
  auto got = model().run(json(R"("")"), questions);
  ASSERT_TRUE(got) << got.error().to_string();
  const auto& rows = got->answers[0].option_logits;
  ASSERT_EQ(rows.size(), 4097u);
  // All rows of the first batch read 4096, and the last option reads 1, so answers keep the order
  // of the options across batches.
  EXPECT_EQ(std::ranges::count(rows, 4096.0f), 4096);
  EXPECT_EQ(rows.back(), 1);
}

}  // namespace
}  // namespace tarnel::runner::nli
