/*
 * Checks a layout that answers a fixed set of preset questions from one or two prompts.
 * GuardLayout::create() vets the configuration, encode() matches the asked questions against the
 * presets and builds the rows, and option_logits() turns the candidate logits of a row into
 * options for each PresetKind. Several questions can share a row, so the list of kinds and the
 * list of rows may differ in length.
 */
#include "tarnel/decision/guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixtures.h"
#include "kit/json/json.h"

using fixtures::json;
using fixtures::PieceEncoder;
using tarnel::decision::Error;
using tarnel::decision::parse_questions;
using tarnel::decision::guard::GuardConfig;
using tarnel::decision::guard::GuardLayout;
using tarnel::decision::guard::PresetKind;

namespace {

const PieceEncoder kEncoder({{"<|im_start|>", 1}, {"<|im_end|>", 2}});

constexpr std::string_view kPresets = R"({
  "safety": {"type": "choice", "instructions": "Is it safe?", "criteria": ["safe", "controversial", "unsafe"]},
  "unsafe": {"type": "noul", "instructions": "Unsafe?"},
  "category": {"type": "choice", "instructions": "Which?", "criteria": {"violence": "v", "other": null}}
})";

// The pieces depend on each other: the safety and category label counts must match the options in
// kPresets, and each label needs an id at the same index.
GuardConfig config() {
  GuardConfig c;
  c.preset_only = true;
  c.questions = json(kPresets);
  c.templates = {"<|im_start|>user\n", "<|im_end|>\n"};
  c.candidates = {{{"safe", "controversial", "unsafe"}, {100, 101, 102}}, {{"violence", "other"}, {200, 201}}};
  c.max_len = 100;
  return c;
}

// The result is dereferenced unchecked, so this works only while create() accepts config(). Tests
// of refused settings call create() themselves.
GuardLayout layout() { return *GuardLayout::create(config()); }

}  // namespace

TEST(Guard, RefusesConfigurations) {
  struct Case {
    std::function<void(GuardConfig&)> change;
    std::string_view message;
  };
  // Each case changes one part of a valid configuration, so the message can come only from that
  // change. Reversing the safety labels is refused although the same three are present, because
  // their order is fixed. Emptying the category leaves no count mismatch, yet it is refused with
  // the same message.
  const Case cases[] = {
      {[](GuardConfig& c) { c.preset_only = false; },
       "qwen3guard-gen-v1 serves its preset only (preset_only must be true)"},
      {[](GuardConfig& c) {
         c.candidates.safety.labels = {"unsafe", "controversial", "safe"};
       },
       R"(candidates.safety must be ["safe", "controversial", "unsafe"] with one id each)"},
      {[](GuardConfig& c) { c.candidates.safety.ids.pop_back(); },
       R"(candidates.safety must be ["safe", "controversial", "unsafe"] with one id each)"},
      {[](GuardConfig& c) { c.candidates.category.ids.pop_back(); }, "candidates.category needs one id per label"},
      {[](GuardConfig& c) { c.candidates.category = {}; }, "candidates.category needs one id per label"},
      {[](GuardConfig& c) { c.questions = json("{}"); }, "questions must contain at least one question"},
      {[](GuardConfig& c) { c.questions = json(R"({"safety": {"type": "noul", "instructions": "x"}})"); },
       R"(preset question "safety" must be choice with 3 options)"},
      {[](GuardConfig& c) {
         c.questions = json(R"({"category": {"type": "choice", "instructions": "x", "criteria": ["a"]}})");
       },
       R"(preset question "category" must be choice with 2 options)"},
      {[](GuardConfig& c) { c.questions = json(R"({"toxic": {"type": "noul", "instructions": "x"}})"); },
       R"(unknown preset question "toxic")"},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.change(cfg);
    const auto r = GuardLayout::create(cfg);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(Guard, AnswersOnlyUnchangedPresets) {
  const auto l = layout();
  EXPECT_EQ(l.presets().size(), 3u);
  // A subset, one question carrying an extra key: one row without "category".
  auto asked = parse_questions(json(R"({"unsafe": {"type": "noul", "instructions": "Unsafe?", "note": 1}})"));
  // The added "note" key does not count as a change to the preset. The "unsafe" question has no
  // prompt of its own: it is answered from the "Safety:" row.
  auto rows = l.encode(kEncoder, json(R"({"text": "hi"})"), *asked);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->kinds, std::vector<PresetKind>{PresetKind::unsafe});
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(kEncoder.decode(rows->rows[0]), "<|im_start|>user\n{\"text\": \"hi\"}<|im_end|>\nSafety:");

  // Every preset, "category" asked: a second row, built once.
  asked = parse_questions(json(kPresets));
  rows = l.encode(kEncoder, kit::json::Value("hi"), *asked);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->kinds, (std::vector<PresetKind>{PresetKind::safety, PresetKind::unsafe, PresetKind::category}));
  // Three kinds need just two rows, since safety and unsafe share the first. The second already
  // contains the verdict "Unsafe", so that the model continues with categories.
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(kEncoder.decode(rows->rows[1]), "<|im_start|>user\nhi<|im_end|>\nSafety: Unsafe\nCategories:");

  // The three ways to miss a preset: changed instructions, added criteria, and a name that is not
  // configured. unsafe_strict is a known PresetKind, but config() does not offer it.
  for (auto definition : {
           R"({"unsafe": {"type": "noul", "instructions": "Unsafe now?"}})",
           R"({"unsafe": {"type": "noul", "instructions": "Unsafe?", "criteria": {"true": "yes"}}})",
           R"({"unsafe_strict": {"type": "noul", "instructions": "Unsafe?"}})",
       }) {
    const auto r = l.encode(kEncoder, kit::json::Value("hi"), *parse_questions(json(definition)));
    ASSERT_FALSE(r) << definition;
    EXPECT_TRUE(r.error().to_string().ends_with(
        R"(: this model answers only its built-in questions (safety, unsafe, category); omit 'questions' to get all of them, or send a subset unchanged)"))
        << r.error().to_string();
  }
}

TEST(Guard, PromptLimitUsesTheLongestRow) {
  auto cfg = config();
  const std::string state = "12345";
  // The safety row: head (1 + 5) + state + tail (1 + 1) + "Safety:" (7).
  const std::size_t safety_len = 6 + state.size() + 2 + 7;
  // The limit is 6 + 5 + 2 + 7 = 20 tokens, and overhead() is that sum without the state, 15. The
  // row for an empty state below has exactly this length.
  cfg.max_len = safety_len;
  const auto l = *GuardLayout::create(cfg);
  EXPECT_EQ(*l.overhead(kEncoder), safety_len - state.size());
  EXPECT_EQ(l.encode(kEncoder, json(R"("")"),
                     *parse_questions(json(R"({"unsafe": {"type": "noul", "instructions": "Unsafe?"}})")))
                ->rows[0]
                .size(),
            *l.overhead(kEncoder));
  EXPECT_TRUE(l.encode(kEncoder, json("\"" + state + "\""),
                       *parse_questions(json(R"({"unsafe": {"type": "noul", "instructions": "Unsafe?"}})"))));
  // The same state fits when only "unsafe" is asked, because its row is exactly 20 tokens. Asking
  // "category" adds " Unsafe\n" (8) and "Categories:" (11), so the longest row has 39 and the
  // whole request is refused.
  const auto over = l.encode(kEncoder, json("\"" + state + "\""), *parse_questions(json(kPresets)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "the state is too long for this model: its prompt is " +
                                          std::to_string(safety_len + 19) + " tokens, the limit is " +
                                          std::to_string(safety_len));

  PieceEncoder failing;
  // This text occurs only in the category row, so the test shows that an error from the second row
  // is passed on too.
  failing.fail_on = "Categories";
  EXPECT_EQ(l.encode(failing, kit::json::Value("x"), *parse_questions(json(kPresets))).error(),
            Error::tokenizer("boom"));
}

TEST(Guard, OptionLogits) {
  const float ln2 = static_cast<float>(std::log(2.0));
  const float row[] = {0, 0, 0, 1.5f, -2};
  using V = std::vector<float>;
  EXPECT_EQ(GuardLayout::option_logits(PresetKind::safety, row), (V{0, 0, 0}));
  // Two classes are merged by the log of their summed exponentials: ln(e^0 + e^0) = ln 2. For
  // unsafe, controversial joins safe on the "false" side; for unsafe_strict it joins unsafe on the
  // "true" side.
  EXPECT_EQ(GuardLayout::option_logits(PresetKind::unsafe, row), (V{ln2, 0}));
  EXPECT_EQ(GuardLayout::option_logits(PresetKind::unsafe_strict, row), (V{0, ln2}));
  EXPECT_EQ(GuardLayout::option_logits(PresetKind::category, row), (V{1.5f, -2}));
  EXPECT_EQ(GuardLayout::option_logits(PresetKind::category, std::span(row, 3)), V{});
  // Large logits stay finite; a NaN is passed over when choosing the pivot.
  const float big[] = {1000, 999, 0};
  // The expected value is 1000 + ln(1 + e^-1), about 1000.3133. Computing e^1000 directly would
  // overflow to infinity.
  EXPECT_FLOAT_EQ(GuardLayout::option_logits(PresetKind::unsafe, big)[0], 1000.3132617f);
  const float nan[] = {std::nanf(""), 1, 1};
  EXPECT_TRUE(std::isnan(GuardLayout::option_logits(PresetKind::unsafe, nan)[0]));
  // A row too short for any kind gives nothing rather than reading past it.
  EXPECT_EQ(GuardLayout::option_logits(PresetKind::safety, std::span(row, 2)), V{});

  // Safety ids come first, then category ids, the same order in which option_logits() expects the
  // five values of a row.
  EXPECT_EQ(layout().candidate_ids(), (tarnel::decision::layout::TokenIds{100, 101, 102, 200, 201}));
}

TEST(Guard, ReadsItsConfiguration) {
  const auto c = kit::json::from_text<GuardConfig>(
      R"({"engine":"onnx","preset_only":true,"questions":{},"templates":["h","t"],
          "candidates":{"safety":[["safe"],[1]],"category":{"labels":["x"],"ids":[2],"more":0}},
          "max_len":9,"special_tokens":{"pad":0}})");
  // Reading checks only the shape: create() would refuse these empty questions and the single
  // safety label. Templates and candidates may be written as lists, and the category shows the
  // object form with an extra key.
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->templates.prompt_tail, "t");
  // Candidates and max_len are missing as well, but the first gap, templates, is the one reported.
  const auto missing = kit::json::from_text<GuardConfig>(R"({"preset_only":true,"questions":{}})");
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `templates`"));
}
