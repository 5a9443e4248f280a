// With a real tokenizer (Qwen3's file from the setup's npm cache), caller
// text holding every added-token text of it, special or not ("<think>",
// "</tool_response>" are not), reaches no row as one of those tokens: the
// kinds' layouts blank or escape them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kit/json/writer.h"
#include "kit/sys/read_file.h"
#include "model_fixture.h"
#include "tarnel/runner/decider.h"
#include "tarnel/runner/endpoint.h"
#include "tarnel/runner/gliclass.h"
#include "tarnel/runner/guard.h"
#include "tarnel/runner/melvar.h"
#include "tarnel/runner/nli.h"
#include "tarnel/runner/tovik.h"
#include "tarnel/runner/von.h"

namespace tarnel::runner {
namespace {

using testing::graphs;
using testing::json;

const std::filesystem::path qwen3 = TARNEL_QWEN3_TOKENIZER;

class ControlTokens : public testing::ModelDir {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(qwen3)) GTEST_SKIP() << "no " << qwen3 << " (run scripts/setup)";
    ModelDir::SetUp();
    files.tokenizer = qwen3;
    auto t = onnx::load_tokenizer(qwen3);
    ASSERT_TRUE(t);
    onnx::TokenEncoder encoder(std::move(*t));
    ASSERT_GT(encoder.added_texts().size(), encoder.special_texts().size());
    for (const std::string& text : encoder.added_texts()) {
      all_ += text + " x" + text;
      auto ids = encoder.encode(text);
      ASSERT_TRUE(ids && ids->size() == 1) << text;
      special_ids_.insert((*ids)[0]);
    }
    ASSERT_FALSE(special_ids_.empty());
  }
  // The questions: instructions and options holding every special text.
  engine::Questions questions() const {
    const std::string q = R"({"q": {"type": "choice", "instructions": ")" + all_ + R"(", "criteria": {")" + all_ +
                          R"(": ")" + all_ + R"(", "b": null}}})";
    return *tarnel::decision::parse_questions(json(q));
  }
  // The marker kinds find their options by a marker token the tokenizer
  // must hold: Qwen3's file with "[MASK]" (id 151669) and "[SEP]" added.
  void with_markers() {
    auto doc = json(kit::sys::read_file(qwen3).value());
    auto& added = doc.as_object()["added_tokens"].as_array();
    for (const char* text : {"[MASK]", "[SEP]"})
      added.emplace_back(kit::json::Object{{"id", added.size() + 151643},
                                           {"content", text},
                                           {"single_word", false},
                                           {"lstrip", false},
                                           {"rstrip", false},
                                           {"normalized", false},
                                           {"special", true}});
    files.tokenizer = write("markers.tokenizer.json", kit::json::to_compact(doc));
  }
  void expect_clean(std::span<const std::uint32_t> ids) const {
    for (auto id : ids) EXPECT_FALSE(special_ids_.contains(id)) << "special id " << id;
  }

  std::string all_;
  std::set<std::uint32_t> special_ids_;
};

TEST_F(ControlTokens, Tovik) {
  files.graph = graphs / "pointer_echo.onnx";
  config(R"({"engine": "onnx", "layout": "tovik-pointer-v1", "contract": [8], "max_state_tokens": 4000,
    "max_row_tokens": 8000, "min_options": 2, "max_options": 4, "special_tokens": [1, 2, 3, 4, 5, 0]})");
  const auto& m = load<tovik::TovikModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  expect_clean(encoded->rows[0].input_ids);
}

TEST_F(ControlTokens, Endpoint) {
  files.graph = graphs / "endpoint_echo.onnx";
  config(R"({"engine": "onnx", "layout": "decision-endpoint-v1", "contract": [8],
    "prompt_version": "structured-segmented-candidate-endpoints-global-query-v2", "max_row_tokens": 8000,
    "min_options": 2, "max_options": 4, "max_score_levels": 4, "choice_null_description": "null", "pad": 0})");
  const auto& m = load<endpoint::DecisionModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  expect_clean(encoded->rows[0].input_ids);
}

TEST_F(ControlTokens, Decider) {
  files.graph = graphs / "slot_decider_echo.onnx";
  config(R"({"engine": "onnx", "layout": "decider-slots-v1", "contract": [8], "max_ctx_tokens": 4000,
    "max_options": 4, "min_options": 2, "max_levels": 4, "isolated_levels": false, "isolated_row_temperature": 1,
    "index_arrays_min_len": 100, "neutralize_none": false, "independent_rows": true,
    "labels": {"narrow": 4, "strings": ["A", "B", "C", "D"], "ids": [32, 33, 34, 35], "open_ids": [7]},
    "special_tokens": {"pad": 0}})");
  const auto& m = load<decider::DeciderModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  for (const auto& row : encoded->questions[0].rows) expect_clean(row);
}

TEST_F(ControlTokens, Melvar) {
  files.graph = graphs / "marker_echo.onnx";
  config(R"({"engine": "onnx", "layout": "melvar-markers-v1", "max_len": 8000, "head_max_len": 4000,
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 3, "mask_text": "[MASK]"}})");
  const auto& m = load<melvar::MelvarModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  for (const auto& row : encoded->rows) expect_clean(row.input_ids);
}

TEST_F(ControlTokens, Nli) {
  files.graph = graphs / "pair_echo.onnx";
  config(R"({"engine": "onnx", "layout": "nli-pairs-v1", "max_len": 8000,
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0}, "classes": {"entailment": 1, "not_entailment": 0},
    "templates": {"choice": {"with_description": "{instructions} : {option}", "without_description": "{label}"},
      "score": "{level} {description}", "noul_pair": "{instructions} {description}", "noul_single": "{instructions}"}})");
  const auto& m = load<nli::NliModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  for (const auto& question : encoded->questions)
    for (const auto& row : question.rows) expect_clean(row);
}

TEST_F(ControlTokens, Gliclass) {
  with_markers();
  files.graph = graphs / "marker_echo.onnx";
  config(R"({"engine": "onnx", "layout": "gliclass-uni-v1", "max_len": 8000, "sanitize": [],
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "label": 151669, "label_text": "[MASK]", "text_sep_text": "[SEP]"}})");
  const auto& m = load<gliclass::GliclassModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  for (const auto& row : encoded->rows) expect_clean(row.input_ids);
}

TEST_F(ControlTokens, Von) {
  with_markers();
  files.graph = graphs / "marker_echo.onnx";
  config(R"({"engine": "onnx", "layout": "von-option-marker-v1", "max_len": 8000,
    "special_tokens": {"cls": 1, "sep": 2, "mask": 151669, "pad": 0, "mask_text": "[MASK]", "sep_text": "[SEP]"},
    "noul": {"row_order": ["true", "false"], "default_true": "yes", "default_false": "no",
             "zero_shot_prior": {"a": 0.5, "b": 0.25}}})");
  const auto& m = load<von::VonModel>();
  auto encoded = m.encode(kit::json::Value{all_}, questions());
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  for (const auto& question : encoded->questions)
    for (const auto& row : question.rows) expect_clean(row.input_ids);
}

// The guard answers its presets about the state alone: its rows are the
// loaded layout's over the same tokenizer.
TEST_F(ControlTokens, Guard) {
  files.graph = graphs / "slot_guard_echo.onnx";
  config(R"({"engine": "onnx", "layout": "qwen3guard-gen-v1", "preset_only": true, "questions":
    {"safety": {"type": "choice", "instructions": "is it safe", "criteria": {"safe": null, "controversial": null, "unsafe": null}},
     "unsafe": {"type": "noul", "instructions": "is it unsafe"},
     "unsafe_strict": {"type": "noul", "instructions": "is it unsafe at all"},
     "category": {"type": "choice", "instructions": "which", "criteria": ["red", "blue"]}},
    "templates": {"prompt_head": "[CLS] the page : ", "prompt_tail": " [SEP] "},
    "candidates": {"safety": {"labels": ["safe", "controversial", "unsafe"], "ids": [10, 11, 12]},
                   "category": {"labels": ["red", "blue"], "ids": [13, 14]}},
    "max_len": 16000, "special_tokens": {"pad": 0}})");
  const auto& m = load<guard::GuardModel>();
  onnx::TokenEncoder encoder(onnx::load_tokenizer(qwen3).value());
  auto rows = m.layout().encode(encoder, kit::json::Value{all_}, *m.preset_questions());
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_FALSE(rows->rows.empty());
  for (const auto& row : rows->rows) expect_clean(row);
}

}  // namespace
}  // namespace tarnel::runner
