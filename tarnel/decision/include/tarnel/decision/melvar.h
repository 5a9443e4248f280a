// The "melvar-markers-v1" layout: one row per question in which every option
// is opened by a marker token.
//
//   cls header sep (mask option1) (mask option2) ... sep state sep
//
// The header ("<type> question: <instructions>") and the option segments
// share the budget `head_max_len`: a segment holds its marker and at most 48
// ids, and when the segments leave fewer than 16 ids of the budget every
// segment is cut to an equal share (at least the marker and three ids); the
// header keeps what is left, but at least 8 ids. The state fills the rest of
// `max_len` and is cut token by token, never refused. A question whose
// markers do not all fit into `max_len` fails with the option-budget error.
//
// Caller text (state, instructions, option texts) has every `mask_text`,
// then every text of `sanitize`, replaced by a blank, so that it cannot spell
// the marker or another control token of the model's tokenizer.
//
// Configuration keys: `max_len`, `head_max_len`, `min_markers` (default 1,
// read by the runner), `special_tokens` {cls, sep, pad, mask, mask_text} and
// `sanitize` (list of texts, default none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/record.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace tarnel::decision::layout {

struct SpecialTokens {
  TokenId cls = 0;
  TokenId sep = 0;
  TokenId pad = 0;
  TokenId mask = 0;       // the option marker
  std::string mask_text;  // its text, never let through from caller text
};

struct MelvarRow {
  TokenIds input_ids;                   // at most max_len ids
  std::vector<std::size_t> marker_pos;  // each option's mask, in option order
  bool state_truncated = false;
};

struct MelvarLayout {
  SpecialTokens special_tokens;
  std::uint64_t max_len = 0;
  std::uint64_t head_max_len = 0;
  std::uint64_t min_markers = 1;
  std::vector<std::string> sanitize;

  // `text` with every mask_text, then every sanitize text, replaced by a blank.
  std::string clean(std::string_view text) const;

  // The state's ids: the state text cleaned, then encoded. Once per request;
  // the runner passes serialize_state's text.
  std::expected<TokenIds, Error> encode_state(const TokenEncoder& encoder, std::string_view state_text) const;

  // The row of one question. Its option-budget error has no question id yet.
  std::expected<MelvarRow, Error> encode(const TokenEncoder& encoder, std::span<const TokenId> state_ids,
                                         const Question& question) const;
};

}  // namespace tarnel::decision::layout

// Missing keys are reported in the order cls, sep, mask, pad, mask_text.
template <>
inline constexpr auto kit::json::record<tarnel::decision::layout::SpecialTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::layout::SpecialTokens;
  return Record{"SpecialTokens",         field("cls", &T::cls), field("sep", &T::sep),
                field("mask", &T::mask), field("pad", &T::pad), field("mask_text", &T::mask_text)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::layout::MelvarLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::layout::MelvarLayout;
  return Record{"MelvarLayout",
                object_only,
                field("max_len", &T::max_len, usize),
                field("head_max_len", &T::head_max_len, usize),
                field("special_tokens", &T::special_tokens),
                defaulted("min_markers", &T::min_markers, [] { return std::uint64_t{1}; }),
                defaulted("sanitize", &T::sanitize)};
}();
