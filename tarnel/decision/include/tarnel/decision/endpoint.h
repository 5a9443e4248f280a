// The "decision-endpoint-v1" layout: one prompt row per question in which
// each option is a segment of its own; the model scores every option at the
// last token of its segment (cand_pos) against the row's last token
// (query_pos), the end of a fixed decision cue.
//
//   Context:\n<state>\n\nTask type: <type>\nQuestion:\n<instructions>\nOptions:
//   \n<option>\n{"description": ..., "key": ...}\n</option>     (one piece per option)
//   \n\nSelect the single option best supported by the context and instructions.\nDecision:
//
// The state, non-string instructions and the option objects are written as
// canonical JSON text (compact, sorted keys, non-ASCII kept). A row over
// `max_row_tokens` is refused, never cut.
//
// Caller text (the state text, the instructions and each option's JSON text)
// has every text of `sanitize` replaced by a blank before it is encoded, so
// that page text cannot spell the model's control tokens; the layout's own
// fixed texts are never touched.
//
// Configuration keys: `prompt_version`, `max_row_tokens`, `min_options`,
// `max_options`, `max_score_levels`, `choice_null_description` ("null" or
// "key") and `pad`, all required; `sanitize` (list of texts, default none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/record.h"
#include "kit/json/value.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace tarnel::decision::endpoint {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

inline constexpr std::string_view kPromptVersion = "structured-segmented-candidate-endpoints-global-query-v2";

// What a choice option whose description is null is described by: null, or
// its own label.
enum class NullDescription : std::uint8_t { null, key };

struct DecisionOption {
  std::string label;
  kit::json::Value description;
  friend bool operator==(const DecisionOption&, const DecisionOption&) = default;
};

struct DecisionRow {
  TokenIds input_ids;
  std::vector<std::size_t> cand_pos;  // last token of each option's segment
  std::size_t query_pos = 0;          // last token of the row
};

struct DecisionLayout {
  std::string prompt_version;
  std::uint64_t max_row_tokens = 0;
  std::uint64_t min_options = 0;
  std::uint64_t max_options = 0;
  std::uint64_t max_score_levels = 0;
  NullDescription choice_null_description = NullDescription::null;
  TokenId pad = 0;
  std::vector<std::string> sanitize;

  std::optional<Error> validate() const;

  // The options of one question, in order; `id` names it in messages.
  std::expected<std::vector<DecisionOption>, Error> options(std::string_view id, const Question& question) const;

  std::expected<DecisionRow, Error> encode(const TokenEncoder& encoder, const kit::json::Value& state,
                                           std::string_view id, const Question& question) const;
};

// The state text: a string state as it stands, anything else as canonical
// JSON text. The runner encodes it only to count the state's tokens.
std::string payload(const kit::json::Value& state);

}  // namespace tarnel::decision::endpoint

template <>
inline constexpr auto kit::json::enumeration<tarnel::decision::endpoint::NullDescription> =
    kit::json::Enum<tarnel::decision::endpoint::NullDescription, 2>{
        "NullDescription",
        {{{"null", tarnel::decision::endpoint::NullDescription::null},
          {"key", tarnel::decision::endpoint::NullDescription::key}}}};

template <>
inline constexpr auto kit::json::record<tarnel::decision::endpoint::DecisionLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::endpoint::DecisionLayout;
  return Record{"DecisionLayout",
                object_only,
                field("prompt_version", &T::prompt_version),
                field("max_row_tokens", &T::max_row_tokens),
                field("min_options", &T::min_options),
                field("max_options", &T::max_options),
                field("max_score_levels", &T::max_score_levels),
                field("choice_null_description", &T::choice_null_description),
                field("pad", &T::pad),
                defaulted("sanitize", &T::sanitize)};
}();
