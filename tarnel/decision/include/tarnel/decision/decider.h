// The "decider-slots-v1" layout: a labelled multiple-choice prompt whose last
// token is an open answer slot; the model gives one logit per label there.
//
//   Context:\n<state>                                   (once per request, cut to max_ctx_tokens)
//   \n\nQuestion: <question text>\nOptions:\n(A) <option>\n(B) <option>\nAnswer: (
//
// With more options than `labels.narrow` the labels are placed as token ids
// (`open_ids`, then the label's single id) instead of as text. A score
// question can instead be split into one yes/no row per level (isolated
// levels): "Proposed answer: <level>\nDoes the proposed answer fit?".
//
// Caller text (the state text, instructions, option and level texts) has
// every text of `sanitize` replaced by a blank, so that page text cannot
// spell the model's control tokens; the configured label texts and the
// layout's fixed texts are never touched.
//
// Configuration keys (all required unless noted): `max_ctx_tokens`,
// `max_options`, `min_options`, `max_levels`, `isolated_levels`,
// `isolated_row_temperature`, `index_arrays_min_len`, `neutralize_none`
// (must be false), `independent_rows` (must be true), `labels` {narrow,
// strings, ids, open_ids}, `special_tokens` {pad}; `sanitize` (list of
// texts, default none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/record.h"
#include "kit/json/value.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace tarnel::decision::decider {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

struct Labels {
  std::uint64_t narrow = 0;          // most options whose labels are written as text
  std::vector<std::string> strings;  // label i stands for option i
  TokenIds ids;                      // the single token of each label
  TokenIds open_ids;                 // put before each label id
};

struct DeciderTokens {
  TokenId pad = 0;
};

struct ContextTokens {
  TokenIds token_ids;        // at most max_ctx_tokens
  std::size_t full_len = 0;  // before cutting
  bool truncated = false;
};

struct DeciderUnit {
  std::string question_text;
  std::vector<std::string> option_texts;
  friend bool operator==(const DeciderUnit&, const DeciderUnit&) = default;
};

struct RenderedUnits {
  std::vector<DeciderUnit> units;
  bool isolated = false;
};

struct DeciderRows {
  std::vector<TokenIds> rows;
  std::size_t option_count = 0;
  bool isolated = false;  // one yes/no row per level
};

struct DeciderLayout {
  std::uint64_t max_ctx_tokens = 0;
  std::uint64_t max_options = 0;
  std::uint64_t min_options = 0;
  std::uint64_t max_levels = 0;
  bool isolated_levels = false;
  double isolated_row_temperature = 1;
  std::uint64_t index_arrays_min_len = 0;
  bool neutralize_none = false;
  bool independent_rows = true;
  Labels labels;
  DeciderTokens special_tokens;
  std::vector<std::string> sanitize;

  std::optional<Error> validate() const;

  // "Context:\n" and the state text, encoded once per request and cut.
  std::expected<ContextTokens, Error> encode_context(const TokenEncoder& encoder, const kit::json::Value& state) const;

  // The question's units (cleaned texts) and whether they are isolated rows.
  std::expected<RenderedUnits, Error> render(std::string_view id, const Question& question) const;

  // Every unit encoded behind the context ids.
  std::expected<DeciderRows, Error> encode(const TokenEncoder& encoder, std::span<const TokenId> context_ids,
                                           std::string_view id, const Question& question) const;
};

// Arrays with at least `min_len` elements get their elements numbered: each
// becomes an object whose first key is "_index"; an object element keeps its
// keys after it (its own "_index" replaces the number), anything else goes
// under "value". Nested arrays and objects are numbered too.
kit::json::Value annotate_indices(const kit::json::Value& value, std::uint64_t min_len);

// A level text without a leading "<digits>:" (optional blanks and minus).
std::string_view strip_level_number(std::string_view text);

// ln(1 / (1 + e^-x)), exact for small and large x.
double log_sigmoid(double x);

}  // namespace tarnel::decision::decider

template <>
inline constexpr auto kit::json::record<tarnel::decision::decider::Labels> = [] {
  using namespace kit::json;
  using T = tarnel::decision::decider::Labels;
  return Record{"Labels", field("narrow", &T::narrow), field("strings", &T::strings), field("ids", &T::ids),
                field("open_ids", &T::open_ids)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::decider::DeciderTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::decider::DeciderTokens;
  return Record{"DeciderTokens", field("pad", &T::pad)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::decider::DeciderLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::decider::DeciderLayout;
  return Record{"DeciderLayout",
                object_only,
                field("max_ctx_tokens", &T::max_ctx_tokens),
                field("max_options", &T::max_options),
                field("min_options", &T::min_options),
                field("max_levels", &T::max_levels),
                field("isolated_levels", &T::isolated_levels),
                field("isolated_row_temperature", &T::isolated_row_temperature),
                field("index_arrays_min_len", &T::index_arrays_min_len),
                field("neutralize_none", &T::neutralize_none),
                field("independent_rows", &T::independent_rows),
                field("labels", &T::labels),
                field("special_tokens", &T::special_tokens),
                defaulted("sanitize", &T::sanitize)};
}();
