// The "decision-endpoint-v1" kind over the endpoint echo graphs: each logit
// is the id at the candidate position plus 1000 times the query position.
#include "tarnel/runner/endpoint.h"

#include <gtest/gtest.h>

#include "model_fixture.h"

namespace tarnel::runner::endpoint {
namespace {

using testing::graphs;
using testing::json;

std::string config_text(const std::string& from, const std::string& to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "decision-endpoint-v1", "contract": {"seq_multiple": 4},
 "prompt_version": "structured-segmented-candidate-endpoints-global-query-v2", "max_row_tokens": 400,
 "min_options": 2, "max_options": 4, "max_score_levels": 5, "choice_null_description": "key", "pad": 0})",
                           from, to);
}

const char* const questions_text = R"({
  "colour": {"type": "choice", "instructions": "pick a colour", "criteria": {"red": "the red", "blue": null, "green": "green"}},
  "sky": {"type": "noul", "instructions": {"the": "sky"}},
  "level": {"type": "score", "instructions": "score", "criteria": ["low", "high"]}
})";

constexpr char echo_graph[] = "endpoint_echo.onnx";
using Endpoint = testing::KindTest<DecisionModel, echo_graph, config_text>;

TEST_F(Endpoint, LoadFailuresInOrder) {
  const LoadCase cases[] = {
      {config_text(R"("contract": {"seq_multiple": 4},)", ""), at() + "missing field `contract` at line 3 column 103"},
      {config_text(R"(-v2")", R"(-v3")"),
       at() + R"(prompt_version "structured-segmented-candidate-endpoints-global-query-v3" is not )"
              R"("structured-segmented-candidate-endpoints-global-query-v2")"},
      {config_text(R"("max_row_tokens": 400)", R"("max_row_tokens": 0)"), at() + "max_row_tokens must be positive"},
      {config_text(R"("max_score_levels": 5)", R"("max_score_levels": 1)"),
       at() + "min_options=2 does not fit max_options=4 and max_score_levels=1"},
      {config_text(R"("seq_multiple": 4)", R"("seq_multiple": 0)"), at() + "contract.seq_multiple must be positive"},
      // This kind has no precision setting: the key is ignored.
      {config_text(R"("pad": 0)", R"("pad": 0, "weights_in_memory": "fp16")"), "loaded"},
      {config_text(R"("engine": "onnx")", R"("engine": "onnx ")"),
       "model files: unsupported engine/layout onnx /decision-endpoint-v1; this engine serves "
       "onnx/decision-endpoint-v1"},
  };
  expect_loads(cases);
  config(config_text("", ""));
  files.graph = graphs / "endpoint_four_inputs.onnx";
  EXPECT_EQ(load_error(),
            R"(model files: graph inputs ["input_ids", "attention_mask", "query_pos", "cand_pos"] do not match the )"
            R"(decision contract (["input_ids", "query_pos", "cand_pos"] -> "logits"))");
  files.graph = graphs / "pointer_echo.onnx";
  EXPECT_EQ(load_error(), R"(model files: graph inputs ["input_ids", "decide_pos", "opt_pos"] do not match the )"
                          R"(decision contract (["input_ids", "query_pos", "cand_pos"] -> "logits"))");
}

TEST_F(Endpoint, RunsRowsOfTheLayout) {
  const DecisionModel& m = model();
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  for (const char* state : {R"("the sky is blue")", R"({"sky": ["blue", "red"], "a": 1})"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run(json(state), questions);
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    for (const auto& row : encoded->rows) {
      engine::QuestionLogits q;
      for (std::size_t p : row.cand_pos)
        q.option_logits.push_back(static_cast<float>(row.input_ids[p] + 1000 * row.query_pos));
      want.answers.push_back(std::move(q));
      want.tokens += row.input_ids.size();
    }
    want.state_tokens = encoded->state_tokens;
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->answers[1].option_logits.size(), 2u);
  }
  EXPECT_EQ(m.session().times_locked(), 2u);
  auto none = m.run(json(R"("the sky is blue")"), engine::Questions{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (engine::RunResult{{}, 0, 4, false}));
  EXPECT_EQ(m.session().times_locked(), 2u);

  files.graph = graphs / "endpoint_narrow.onnx";
  auto narrow = model().run_json(json(R"("the sky")"), json(questions_text));
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().to_string(), "model files: logits has shape [3, 1] for 3 rows of up to 3 options");
}

}  // namespace
}  // namespace tarnel::runner::endpoint
