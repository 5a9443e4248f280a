// The guard layout ("qwen3guard-gen-v1"): a safety-judging language model
// read as a decision model. It answers only the preset questions of its
// configuration, unchanged:
//
//   "safety"         choice of 3 (safe, controversial, unsafe)   safety row
//   "unsafe"         noul                                        safety row
//   "unsafe_strict"  noul                                        safety row
//   "category"       choice of one option per category label    category row
//
// The question texts never enter the prompt. One request gives at most two
// rows: prompt_head + state + prompt_tail + "Safety:", and, when the
// category is asked, the same prompt + "Safety: Unsafe\nCategories:". The
// model returns the logits of the candidate tokens at each row's last
// position, which option_logits maps to option scores. A prompt longer than
// `max_len` is refused, never cut.
//
// The state text has every text of `sanitize` replaced by a blank, so that
// page text cannot spell the chat template's control tokens; prompt_head and
// prompt_tail, placed by the layout, are never touched.
//
// Configuration keys (all required unless noted): `preset_only` (must be
// true), `questions`, `templates` {prompt_head, prompt_tail}, `candidates`
// {safety, category: {labels, ids}}, `max_len`, `special_tokens` {pad};
// `sanitize` (list of texts, default none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kit/json/record.h"
#include "kit/json/value.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace tarnel::decision::guard {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

struct Templates {
  std::string prompt_head;
  std::string prompt_tail;
};

struct CandidateSet {
  std::vector<std::string> labels;
  TokenIds ids;  // one per label
};

struct Candidates {
  CandidateSet safety;
  CandidateSet category;
};

struct GuardTokens {
  TokenId pad = 0;
};

struct GuardConfig {
  bool preset_only = false;
  kit::json::Value questions;
  Templates templates;
  Candidates candidates;
  std::uint64_t max_len = 0;
  GuardTokens special_tokens;
  std::vector<std::string> sanitize;
};

enum class PresetKind : std::uint8_t { safety = 0, unsafe = 1, unsafe_strict = 2, category = 3 };

struct GuardRows {
  std::vector<TokenIds> rows;     // the safety row, then the category row when asked
  std::vector<PresetKind> kinds;  // one per asked question, in request order
};

class GuardLayout {
 public:
  // Checks the configuration and parses its preset questions.
  static std::expected<GuardLayout, Error> create(GuardConfig config);

  // Tokens of the safety row for an empty state: the runner subtracts it
  // from the safety row's length to count the state's tokens.
  std::expected<std::size_t, Error> overhead(const TokenEncoder& encoder) const;

  std::expected<GuardRows, Error> encode(const TokenEncoder& encoder, const kit::json::Value& state,
                                         const Questions& questions) const;

  // The safety ids, then the category ids: the width of a candidate row.
  TokenIds candidate_ids() const;

  // Option scores of one question from its row's candidate logits (3 safety
  // logits, then the category logits). A row too short for the kind gives no
  // scores, which the answer writer refuses.
  static std::vector<float> option_logits(PresetKind kind, std::span<const float> row);

  // The preset questions, in configuration order: the model's built-in questions.
  const Questions& presets() const { return presets_; }
  const GuardConfig& config() const { return config_; }

 private:
  GuardConfig config_;
  Questions presets_;
  std::vector<PresetKind> kinds_;  // one per preset, same order
};

}  // namespace tarnel::decision::guard

template <>
inline constexpr auto kit::json::record<tarnel::decision::guard::Templates> = [] {
  using namespace kit::json;
  using T = tarnel::decision::guard::Templates;
  return Record{"Templates", field("prompt_head", &T::prompt_head), field("prompt_tail", &T::prompt_tail)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::guard::CandidateSet> = [] {
  using namespace kit::json;
  using T = tarnel::decision::guard::CandidateSet;
  return Record{"CandidateSet", field("labels", &T::labels), field("ids", &T::ids)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::guard::Candidates> = [] {
  using namespace kit::json;
  using T = tarnel::decision::guard::Candidates;
  return Record{"Candidates", field("safety", &T::safety), field("category", &T::category)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::guard::GuardTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::guard::GuardTokens;
  return Record{"GuardTokens", field("pad", &T::pad)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::guard::GuardConfig> = [] {
  using namespace kit::json;
  using T = tarnel::decision::guard::GuardConfig;
  return Record{"GuardConfig",
                object_only,
                field("preset_only", &T::preset_only),
                field("questions", &T::questions),
                field("templates", &T::templates),
                field("candidates", &T::candidates),
                field("max_len", &T::max_len, usize),
                field("special_tokens", &T::special_tokens),
                defaulted("sanitize", &T::sanitize)};
}();
