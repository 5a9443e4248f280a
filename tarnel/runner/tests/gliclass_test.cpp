// The "gliclass-uni-v1" kind over the marker echo graphs: each logit shows
// the id and position of the marker fed.
#include "tarnel/runner/gliclass.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model_fixture.h"

namespace tarnel::runner::gliclass {
namespace {

using testing::graphs;
using testing::json;

std::string config_text(const std::string& from, const std::string& to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "gliclass-uni-v1", "max_len": 24, "sanitize": ["<ctl>"],
 "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "label": 3, "label_text": "[MASK]", "text_sep_text": "[SEP]"}})",
                           from, to);
}

using testing::questions_text;

// A named array with static storage, since a string literal cannot itself be a template argument.
constexpr char echo_graph[] = "marker_echo.onnx";
using Gliclass = testing::KindTest<GliclassModel, echo_graph, config_text>;

TEST_F(Gliclass, LoadFailuresInOrder) {
  const LoadCase cases[] = {
      {config_text(R"("sanitize": ["<ctl>"],)", ""), at() + "missing field `sanitize` at line 2 column 112"},
      {config_text(R"("label": 3)", R"("label": -3)"),
       at() + "invalid value: integer `-3`, expected u32 at line 2 column 61"},
      {config_text(R"("max_len": 24)", R"("max_len": 24, "min_markers": 0)"), "loaded"},
      {config_text(R"("engine": "onnx")", R"("engine": "onnx2")"),
       "model files: unsupported engine/layout onnx2/gliclass-uni-v1; this engine serves onnx/gliclass-uni-v1"},
  };
  expect_loads(cases);
}

TEST_F(Gliclass, RunsRowsOfTheLayout) {
  const GliclassModel& m = model();
  // The configured `<ctl>` keeps its place in front, and the special texts follow it.
  EXPECT_EQ(m.layout().sanitize, (std::vector<std::string>{"<ctl>", "[MASK]", "[PAD]", "[CLS]", "[SEP]"}));
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  // The second state holds marker and separator texts along with words that could be options, so a
  // leak would show up as extra ids of 3.
  for (const char* state : {R"("red")", R"("the sky is blue [MASK] [SEP] <ctl> red green yes no low high")"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run(json(state), questions);
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    for (const auto& row : encoded->rows) {
      std::vector<float> label_logits;
      // A label marker with id 3 at position 5 comes back as 3 * 10000 + 5 = 30005, so a logit
      // read from the wrong place cannot match.
      for (std::size_t p : row.label_pos) label_logits.push_back(static_cast<float>(row.input_ids[p] * 10000 + p));
      // The row's mode decides how label logits become option logits. This kind has no act logits,
      // hence the nullopt.
      want.answers.push_back({tarnel::decision::gliclass::option_logits(row.mode, label_logits), std::nullopt});
      want.tokens += row.input_ids.size();
      want.truncated = want.truncated || row.state_truncated;
      // Only the layout's own markers carry the marker id.
      EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(row.input_ids, 3u)), row.label_pos.size());
    }
    want.state_tokens = encoded->state_tokens;
    EXPECT_EQ(*got, want);
  }
  // One session lock per run for the two states; encode takes none.
  EXPECT_EQ(m.network().session().times_locked(), 2u);

  // Loads a graph that returns a single logit per row where up to three are needed. The reference
  // m is not used after this point.
  files.graph = graphs / "marker_narrow.onnx";
  auto narrow = model().run(json(R"("red")"), questions);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().to_string(), "model files: logits has shape [3, 1] for 3 rows of up to 3 markers");
}

// 1025 short rows: 1024 in the first batch, one in the second.
TEST_F(Gliclass, BatchesOfAtMost1024Rows) {
  files.graph = graphs / "marker_batch.onnx";
  auto got = model().run(json(R"("")"), *tarnel::decision::parse_questions(json(testing::choice_questions(1025))));
  ASSERT_TRUE(got) << got.error().to_string();
  const auto seen = testing::batches_seen(*got);
  ASSERT_EQ(seen.size(), 1025u);
  // Each answer carries the size of the batch it ran in, so 1024 answers report 1024.
  EXPECT_EQ(std::ranges::count(seen, 1024.0f, &testing::BatchSeen::rows), 1024);
  // The last question is answered by the batch of one, so answers keep the question order across
  // batches.
  EXPECT_EQ(seen.back().rows, 1);
}

}  // namespace
}  // namespace tarnel::runner::gliclass
