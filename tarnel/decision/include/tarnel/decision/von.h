// The "von-option-marker-v1" layout: one text per question in which every
// option is announced by the marker text, encoded whole:
//
//   cls <instructions> <state> <sep_text> <mask_text> <option1> <mask_text> <option2> ... sep
//
// Texts of JSON values are written as Python's repr writes them
// (python_repr). A row longer than `max_len` has its state cut at token ends
// (measured in characters with char_ends, once per request) and is encoded
// again until it fits. A noul question that gives neither answer text uses
// the configured defaults and gets a second row without the state, whose
// logits correct the "true" option by the zero-shot prior.
//
// Caller text (state, instructions, option texts) has every `mask_text`,
// every `sep_text` and then every text of `sanitize` replaced by a blank, so
// that it cannot spell the marker, the separator or another control token;
// the layout places the marker and separator texts itself.
//
// Configuration keys (all required unless noted): `max_len` (at least 8),
// `special_tokens` {cls, sep, mask, pad, mask_text, sep_text}, `noul`
// {row_order (["true", "false"]), default_true, default_false,
// zero_shot_prior {a, b}}; `sanitize` (list of texts, default none).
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

namespace tarnel::decision::von {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

struct VonTokens {
  TokenId cls = 0;
  TokenId sep = 0;
  TokenId mask = 0;  // the option marker's id
  TokenId pad = 0;
  std::string mask_text;  // the option marker's text
  std::string sep_text;   // ends the question-and-state part of a row
};

struct ZeroShotPrior {
  double a = 0;  // scale
  double b = 0;  // offset
};

struct NoulConfig {
  std::vector<std::string> row_order;
  std::string default_true;
  std::string default_false;
  ZeroShotPrior zero_shot_prior;
};

struct Descriptions {
  std::vector<std::string> texts;  // in row order (noul: true, then false)
  bool zero_shot = false;          // both noul texts are the defaults
};

// The state of one request.
struct VonState {
  std::string text;        // the state text, cleaned
  std::size_t tokens = 0;  // ids of the state text before cleaning
  // Token ends of `text` in characters, computed the first time a row must
  // be cut and kept for the later questions of the request.
  std::optional<std::vector<std::size_t>> char_ends;
};

struct VonRow {
  std::string text;
  TokenIds input_ids;
  std::vector<std::size_t> marker_pos;  // one per option, in row order
  bool state_truncated = false;
};

struct VonRows {
  std::vector<VonRow> rows;  // the state row, then the prior row when zero_shot
  bool zero_shot = false;
  bool state_truncated = false;
  QuestionType type = QuestionType::choice;
};

struct VonLayout {
  std::uint64_t max_len = 0;
  VonTokens special_tokens;
  NoulConfig noul;
  std::vector<std::string> sanitize;

  std::optional<Error> validate() const;

  // `text` with every mask_text, every sep_text, then every sanitize text
  // replaced by a blank.
  std::string clean(std::string_view text) const;

  std::expected<VonState, Error> encode_state(const TokenEncoder& encoder, const kit::json::Value& state) const;

  // Option texts in row order, not yet cleaned.
  Descriptions descriptions(const Question& question) const;

  std::expected<VonRows, Error> encode(const CharOffsetEncoder& encoder, VonState& state, std::string_view id,
                                       const Question& question) const;

  // The question's option logits (question option order; noul: false, true)
  // from the marker logits of its rows. Rows with fewer logits than the
  // question needs give no logits, which the answer writer refuses.
  std::vector<float> option_logits(const VonRows& question, std::span<const std::vector<float>> row_logits) const;
};

// Python's repr of a JSON value as a Python object.
std::string python_repr(const kit::json::Value& value);

// A string as it stands; an object as one "key: value" line per member;
// anything else as python_repr.
std::string state_text(const kit::json::Value& state);

// A score level as text: a non-object trimmed; an object's "what" followed
// by " Examples: " and its examples joined with ", ".
std::string level_description(const kit::json::Value& level);

}  // namespace tarnel::decision::von

template <>
inline constexpr auto kit::json::record<tarnel::decision::von::VonTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::von::VonTokens;
  return Record{"VonTokens",
                field("cls", &T::cls),
                field("sep", &T::sep),
                field("mask", &T::mask),
                field("pad", &T::pad),
                field("mask_text", &T::mask_text),
                field("sep_text", &T::sep_text)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::von::ZeroShotPrior> = [] {
  using namespace kit::json;
  using T = tarnel::decision::von::ZeroShotPrior;
  return Record{"ZeroShotPrior", field("a", &T::a), field("b", &T::b)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::von::NoulConfig> = [] {
  using namespace kit::json;
  using T = tarnel::decision::von::NoulConfig;
  return Record{"NoulConfig", field("row_order", &T::row_order), field("default_true", &T::default_true),
                field("default_false", &T::default_false), field("zero_shot_prior", &T::zero_shot_prior)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::von::VonLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::von::VonLayout;
  return Record{"VonLayout",
                object_only,
                field("max_len", &T::max_len, usize),
                field("special_tokens", &T::special_tokens),
                field("noul", &T::noul),
                defaulted("sanitize", &T::sanitize)};
}();
