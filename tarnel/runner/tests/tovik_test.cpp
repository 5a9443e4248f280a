// The "tovik-pointer-v1" kind over the pointer echo graphs: each score is
// the id at the option's pointer plus 1000 times the row's decide position,
// so the layout's rows are the oracle for what was fed and where it went.
#include "tarnel/runner/tovik.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/json/json.h"
#include "model_fixture.h"
#include "tarnel/runner/model_config.h"
#include "tarnel/runner/slots.h"

namespace tarnel::runner::tovik {
namespace {

using testing::data;
using testing::graphs;
using testing::json;

namespace decision_tovik = tarnel::decision::tovik;

// Held apart from the config text so that a load case can swap the whole object for its array
// form, where the six ids count by order alone. The ids 100 to 104 are the ones that frame the
// hand-made rows in BatchTensors.
const std::string tokens_object =
    R"({"state": 100, "question": 101, "option_open": 102, "option_close": 103, "decide": 104, "pad": 0})";

std::string config_text(const std::string& replace_from, const std::string& replace_to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "tovik-pointer-v1", "contract": {"seq_multiple": 8},
 "max_state_tokens": 16, "max_row_tokens": 64, "min_options": 2, "max_options": 5, "special_tokens": )" +
                               tokens_object + "}",
                           replace_from, replace_to);
}

// The option counts differ, and "level" has five, the max_options of the config. The shape errors
// further down, "3 rows of up to 5 options", count these questions and that widest one.
const char* const questions_text = R"({
  "long": {"type": "choice", "instructions": "pick a colour , the sky is blue", "criteria": {"red": "the red", "blue": null, "green": "green"}},
  "sky": {"type": "noul", "instructions": "the sky is blue"},
  "level": {"type": "score", "instructions": "score", "criteria": ["low", "high", "yes", "no", "red"]}
})";

// A named array, because a string literal cannot itself be a template argument.
constexpr char echo_graph[] = "pointer_echo.onnx";
using Tovik = testing::KindTest<TovikModel, echo_graph, config_text>;

TEST_F(Tovik, LoadFailuresInOrder) {
  // Each case pairs a config with its exact error or "loaded". The limits are tried from both
  // sides: min_options 5 equals max_options and loads, 6 does not. A struct may also be given as
  // an array of its fields, but a short one fails: five token ids of six.
  const LoadCase cases[] = {
      {config_text(R"("contract": {"seq_multiple": 8},)", ""), at() + "missing field `contract` at line 2 column 199"},
      {config_text(R"("seq_multiple": 8)", R"("seq_multiple": 0)"), at() + "contract.seq_multiple must be positive"},
      {config_text(R"({"seq_multiple": 8})", "[8]"), "loaded"},
      {config_text(R"("max_state_tokens": 16, "max_row_tokens": 64)",
                   R"("max_state_tokens": 0, "max_row_tokens": 512)"),
       at() + "max_state_tokens=0 and max_row_tokens=512 must be positive"},
      {config_text(R"("min_options": 2)", R"("min_options": 0)"), at() + "min_options=0 does not fit max_options=5"},
      {config_text(R"("min_options": 2)", R"("min_options": 6)"), at() + "min_options=6 does not fit max_options=5"},
      {config_text(R"("min_options": 2)", R"("min_options": 5)"), "loaded"},
      {config_text(R"("engine": "onnx")", R"("engine": "ONNX")"),
       "model files: unsupported engine/layout ONNX/tovik-pointer-v1; this engine serves onnx/tovik-pointer-v1"},
      {config_text(R"("engine": "onnx")", R"("engine": "onnx", "weights_in_memory": "bf16")"), "loaded"},
      {config_text(R"("engine": "onnx")", R"("engine": "onnx", "weights_in_memory": "fp16")"),
       at() + "unknown variant `fp16`, expected `fp32` or `bf16` at line 1 column 46"},
      {config_text(tokens_object, "[100, 101, 102, 103, 104, 0]"), "loaded"},
      {config_text(tokens_object, "[100, 101, 102, 103, 104]"),
       at() + "invalid length 5, expected struct TovikTokens with 6 elements at line 2 column 126"},
  };
  expect_loads(cases);
  // Back to the unchanged config, so that the graph is the only thing left to refuse.
  config(config_text("", ""));
  files.graph = graphs / "pointer_four_inputs.onnx";
  EXPECT_EQ(load_error(),
            R"(model files: graph inputs ["input_ids", "attention_mask", "decide_pos", "opt_pos"] do not match the )"
            R"(tovik contract (["input_ids", "decide_pos", "opt_pos"] -> "scores"))");
  // The inputs in this message equal the contract's, so here the mismatch is not in the input
  // names.
  files.graph = graphs / "pointer_logits.onnx";
  EXPECT_EQ(load_error(), R"(model files: graph inputs ["input_ids", "decide_pos", "opt_pos"] do not match the )"
                          R"(tovik contract (["input_ids", "decide_pos", "opt_pos"] -> "scores"))");
}

TEST_F(Tovik, RowsSortedAndBackInQuestionOrder) {
  const TovikModel& m = model();
  const auto questions = *tarnel::decision::parse_questions(json(questions_text));
  for (const char* state : {R"("the sky")", R"({"sky": "blue red green yes no low high a the is , red"})"}) {
    SCOPED_TRACE(state);
    auto encoded = m.encode(json(state), questions);
    ASSERT_TRUE(encoded);
    auto got = m.run_json(json(state), json(questions_text));
    ASSERT_TRUE(got) << got.error().to_string();
    engine::RunResult want;
    for (const auto& row : encoded->rows) {
      engine::QuestionLogits q;
      // For a row like `a` in BatchTensors, the pointer 5 holds id 103 and the decide position is
      // 12, so the score is 103 + 12000 = 12103. A pointer or row fed to the wrong place changes
      // the number.
      for (std::size_t p : row.opt_pos)
        q.option_logits.push_back(static_cast<float>(row.input_ids[p] + 1000 * row.decide_pos));
      want.answers.push_back(std::move(q));
      // Tokens are counted before padding: rows of 13 and 9 tokens add 22, whatever width their
      // batch has.
      want.tokens += row.input_ids.size();
    }
    want.state_tokens = encoded->state.total;
    want.truncated = encoded->state.truncated;
    EXPECT_EQ(*got, want);
  }
  // The second state is cut to its budget.
  auto cut = m.run_json(json(R"("blue red green yes no low high a the is , red blue red green yes no")"),
                        json(questions_text));
  ASSERT_TRUE(cut);
  // The count is the state's full length before the cut: 17 tokens against a max_state_tokens of
  // 16.
  EXPECT_EQ(cut->state_tokens, 17u);
  EXPECT_TRUE(cut->truncated);
  // One lock per run, whatever its batches.
  EXPECT_EQ(m.session().times_locked(), 3u);

  // Without questions there is nothing to score: the state is still counted, 2 tokens, but the
  // session is not locked, so the count stays at the 3 of the runs above.
  auto none = m.run(json(R"("the sky")"), engine::Questions{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (engine::RunResult{{}, 0, 2, false}));
  EXPECT_EQ(m.session().times_locked(), 3u);
}

TEST_F(Tovik, BatchTensors) {
  const decision_tovik::TovikRow a{{100, 5, 101, 102, 6, 103, 102, 7, 103, 102, 8, 103, 104}, {5, 8, 11}, 12};
  const decision_tovik::TovikRow b{{100, 101, 102, 6, 103, 102, 7, 103, 104}, {4, 7}, 8};
  decision_tovik::TovikRow c{std::vector<decision_tovik::TokenId>(20, 9), {1, 2, 3, 4, 5}, 19};
  const slots::Row ra{a.input_ids, a.decide_pos, a.opt_pos}, rb{b.input_ids, b.decide_pos, b.opt_pos},
      rc{c.input_ids, c.decide_pos, c.opt_pos};
  // The longest row stands in the middle, so neither the first nor the last row can give the right
  // width or option count by chance.
  const slots::Row* rows[] = {&ra, &rc, &rb};
  // The pad id 77 differs from the 0 that fills unused option slots, so the two fillings cannot be
  // confused.
  auto in = slots::batch_inputs(rows, 24, 77);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->width, 24);
  EXPECT_EQ(in->options, 5);
  std::vector<std::int64_t> want_a(a.input_ids.begin(), a.input_ids.end());
  want_a.resize(24, 77);
  EXPECT_EQ(std::vector<std::int64_t>(in->input_ids.begin(), in->input_ids.begin() + 24), want_a);
  // Row 2 is `b` with 9 tokens, so this is its first padded place.
  EXPECT_EQ(in->input_ids[2 * 24 + 9], 77);
  EXPECT_EQ(in->anchors, (std::vector<std::int64_t>{12, 19, 8}));
  // Three rows of five slots, flattened: `a` has three options and gives 5, 8, 11, 0, 0.
  EXPECT_EQ(in->positions, (std::vector<std::int64_t>{5, 8, 11, 0, 0, 1, 2, 3, 4, 5, 4, 7, 0, 0, 0}));

  // Rounding: 13 and 20 to multiples of 8; a multiple past the range fails.
  EXPECT_EQ(config::round_up(13, 8), 16u);
  EXPECT_EQ(config::round_up(16, 8), 16u);
  EXPECT_EQ(config::round_up(20, 8), 24u);
  EXPECT_EQ(config::round_up(0, 8), 0u);
  // The next multiple would be twice 2^63 + 1, which is 2^64 + 2 and does not fit 64 bits.
  EXPECT_FALSE(config::round_up((std::uint64_t{1} << 63) + 2, (std::uint64_t{1} << 63) + 1));
  // Three rows of 2^62 tokens are more elements than a signed 64-bit count can hold.
  EXPECT_FALSE(slots::batch_inputs(rows, std::uint64_t{1} << 62, 0));
}

TEST_F(Tovik, RefusesScoresItCannotRead) {
  struct Case {
    std::string graph;
    std::string error;
  };
  // These graphs pass the load check; their output shape is refused only once a run has produced
  // it.
  const Case cases[] = {
      {"pointer_narrow.onnx", "model files: scores has shape [3, 1] for 3 rows of up to 5 options"},
      {"pointer_scores_1d.onnx", "model files: scores: shape [3] is incompatible with two dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    files.graph = graphs / c.graph;
    const TovikModel& m = model();
    auto got = m.run_json(json(R"("the sky")"), json(questions_text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
    // The lock was released on the failing path.
    auto again = m.run_json(json(R"("the sky")"), json(questions_text));
    EXPECT_FALSE(again);
  }
}

TEST_F(Tovik, DelimitersEscapedOtherControlTextsBlanked) {
  // A copy of the tokenizer whose control token has the delimiter form.
  std::ifstream in(data / "tokenizers" / "markers.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The search restarts from the beginning each time and still ends, since the new text no longer
  // contains the quoted old one.
  for (std::size_t at; (at = text.find("\"<ctl>\"")) != std::string::npos;) text.replace(at, 7, "\"<|ctl|>\"");
  // Set before model() is called, so that the model is built with the changed tokenizer.
  files.tokenizer = write("t.json", text);
  const TovikModel& m = model();
  // `<|ctl|>` is absent from this list because its delimiter form is dealt with by escaping.
  EXPECT_EQ(m.layout().sanitize, (std::vector<std::string>{"[MASK]", "[PAD]", "[CLS]", "[SEP]"}));
  const std::string all = "[PAD] [CLS] [SEP] [MASK] <|ctl|> red";
  const auto questions =
      *tarnel::decision::parse_questions(json(R"({"q": {"type": "choice", "instructions": ")" + all +
                                              R"(", "criteria": {"a": ")" + all + R"(", "b": null}}})"));
  auto encoded = m.encode(kit::json::Value{all}, questions);
  ASSERT_TRUE(encoded);
  // The one row carries the state, the instructions and the criterion, so this loop covers all
  // three places. The layout's own ids, 100 to 104, pass the check.
  for (auto id : encoded->rows[0].input_ids) EXPECT_TRUE(id > 3 && id != 29) << id;  // 4 is the unknown id
}

TEST_F(Tovik, StopAndConcurrentRuns) {
  expect_concurrent_runs_and_stop("pointer_heavy.onnx", R"("the sky is blue")", questions_text);
}

}  // namespace
}  // namespace tarnel::runner::tovik
