// The "qwen3guard-gen-v1" kind over the slot echo graphs: candidate j of a
// row is the id at its last token plus 1000 · j.
#include "tarnel/runner/guard.h"

#include <gtest/gtest.h>

#include "model_fixture.h"

namespace tarnel::runner::guard {
namespace {

using testing::graphs;
using testing::json;

// Four questions rest on two candidate groups: safety and both unsafe questions read the three
// safety candidates, category reads its own two.
const std::string presets = R"({"safety": {"type": "choice", "instructions": "is it safe",
   "criteria": {"safe": null, "controversial": null, "unsafe": null}},
 "unsafe": {"type": "noul", "instructions": "is it unsafe"},
 "unsafe_strict": {"type": "noul", "instructions": "is it unsafe at all"},
 "category": {"type": "choice", "instructions": "which", "criteria": ["red", "blue"]}})";

// The candidate ids number five in all, three for safety and then two for category. That order
// fixes the slots 0 to 4 that the answers are read from.
std::string config_text(const std::string& from, const std::string& to) {
  return testing::replaced(R"({"engine": "onnx", "layout": "qwen3guard-gen-v1", "preset_only": true, "questions": )" +
                               presets +
                               R"(, "templates": {"prompt_head": "[CLS] the sky : ", "prompt_tail": " [SEP] "},
 "candidates": {"safety": {"labels": ["safe", "controversial", "unsafe"], "ids": [10, 11, 12]},
                "category": {"labels": ["red", "blue"], "ids": [13, 14]}},
 "max_len": 40, "special_tokens": {"pad": 0}})",
                           from, to);
}

constexpr char echo_graph[] = "slot_guard_echo.onnx";
using Guard = testing::KindTest<GuardModel, echo_graph, config_text>;

TEST_F(Guard, LoadFailuresInOrder) {
  // The first three cases are well-formed JSON that breaks a rule of this kind: presets only, as
  // many ids as labels, and question names from a known set. Engine names are compared with case,
  // so `Onnx` is refused.
  const LoadCase cases[] = {
      {config_text(R"("preset_only": true)", R"("preset_only": false)"),
       at() + "qwen3guard-gen-v1 serves its preset only (preset_only must be true)"},
      {config_text(R"("ids": [13, 14])", R"("ids": [13])"), at() + "candidates.category needs one id per label"},
      {config_text(R"("unsafe_strict")", R"("strict")"), at() + R"(unknown preset question "strict")"},
      {config_text(R"("engine": "onnx")", R"("engine": "Onnx")"),
       "model files: unsupported engine/layout Onnx/qwen3guard-gen-v1; this engine serves onnx/qwen3guard-gen-v1"},
  };
  expect_loads(cases);
  // Puts back an unedited config after the cases above, so that the graph is the one thing wrong.
  config(config_text("", ""));
  // This graph takes `slot_pos` where the kind needs `last_pos`; the mismatch is reported at load,
  // before any run.
  files.graph = graphs / "slot_decider_echo.onnx";
  EXPECT_EQ(load_error(), R"(model files: graph inputs ["input_ids", "slot_pos"] do not match the )"
                          R"(qwen3guard contract (["input_ids", "last_pos"] -> "cand_logits"))");
}

TEST_F(Guard, AnswersItsPresets) {
  const GuardModel& m = model();
  ASSERT_NE(m.preset_questions(), nullptr);
  EXPECT_EQ(m.preset_questions()->size(), 4u);
  // The prompt pieces alone: "[CLS] the sky : " " [SEP] " "Safety:".
  EXPECT_EQ(m.overhead(), 7u);
  const auto state = json(R"("the sky is blue [SEP] <ctl>")");
  auto got = m.run(state, *m.preset_questions());
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->answers.size(), 4u);
  // Row 0 ends in ":" (id 9) and so does row 1.
  const float s = 9;
  // Slots 0 to 2 of the safety row: 9, 1009 and 2009.
  EXPECT_EQ(got->answers[0].option_logits, (std::vector<float>{s, s + 1000, s + 2000}));
  EXPECT_EQ(got->answers[1].option_logits.size(), 2u);
  // The two values are 9 and 1009; the smaller adds a share of e^-1000, which vanishes in a float,
  // so the sum is 1009.
  EXPECT_FLOAT_EQ(got->answers[1].option_logits[0], s + 1000);  // log-sum-exp of safe and controversial
  EXPECT_EQ(got->answers[1].option_logits[1], s + 2000);
  EXPECT_EQ(got->answers[2].option_logits[0], s);
  // The strict question counts controversial as unsafe: 1009 and 2009 combine to 2009, leaving
  // safe alone at 9.
  EXPECT_FLOAT_EQ(got->answers[2].option_logits[1], s + 2000);
  // Category reads slots 3 and 4 of the second row, after the three safety slots.
  EXPECT_EQ(got->answers[3].option_logits, (std::vector<float>{s + 3000, s + 4000}));
  // The state's control texts are blanked: 4 words of state.
  EXPECT_EQ(got->state_tokens, 4u);
  EXPECT_FALSE(got->truncated);

  // Without questions the safety row still runs.
  auto none = m.run(state, engine::Questions{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->answers.empty());
  // The overhead of 7 plus the 4 state words; the category row is not run.
  EXPECT_EQ(none->tokens, 11u);
  // One lock for each of the two runs, so the safety and category rows of the first shared a
  // batch.
  EXPECT_EQ(m.session().times_locked(), 2u);

  // The name is a preset but its instructions differ, so the question is refused rather than
  // answered as the preset.
  auto changed = m.run_json(state, json(R"({"unsafe": {"type": "noul", "instructions": "other"}})"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            R"(question "unsafe": this model answers only its built-in questions (safety, unsafe, unsafe_strict, )"
            R"(category); omit 'questions' to get all of them, or send a subset unchanged)");

  files.graph = graphs / "slot_guard_wide.onnx";
  // With no questions only the safety row is fed, hence one row in the message. The five expected
  // candidates are still those of both groups, against six from this graph.
  auto wide = model().run(state, engine::Questions{});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), "model files: cand_logits has shape [1, 6] for 1 rows of 5 candidates");
}

}  // namespace
}  // namespace tarnel::runner::guard
