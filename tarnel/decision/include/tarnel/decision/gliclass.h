// The "gliclass-uni-v1" layout: a label classifier. One text lists the
// candidate labels, each behind the label marker text, then the separator
// text, the instructions and the state; the model scores each label at its
// marker token. The text is encoded whole and cut to `max_len` (the state,
// at its end, is what gets cut):
//
//   cls <label_text>label1<label_text>label2<text_sep_text>prompt state sep
//
// Modes: `options` (choice and score: the rendered options), `pair` (noul
// with both answer descriptions: false, then true) and `single` (noul
// otherwise: one label, the instructions, scoring true against a fixed 0).
//
// Caller text (state, labels, prompt) is cleaned: every text of `sanitize`,
// in list order, then every `label_text` and `text_sep_text`, is replaced by
// a blank, so that it cannot spell a marker or the separator. Lost markers
// give the option-budget error; a text that still tokenizes to an extra
// marker is refused.
//
// Configuration keys (all required unless noted): `max_len`,
// `special_tokens` {cls, sep, pad, label, label_text, text_sep_text},
// `min_markers` (default 1, read by the runner), `sanitize`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/record.h"
#include "kit/json/value.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace tarnel::decision::gliclass {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

struct GliclassTokens {
  TokenId cls = 0;
  TokenId sep = 0;
  TokenId pad = 0;
  TokenId label = 0;  // the label marker
  std::string label_text;
  std::string text_sep_text;
};

enum class Mode : std::uint8_t { options, pair, single };

// Option logits from label logits: `single` gives {0, first label logit};
// the other modes give the label logits as they are. A single-mode call
// without a logit gives none.
std::vector<float> option_logits(Mode mode, std::span<const float> label_logits);

// One question as the model takes it.
struct Call {
  std::vector<std::string> label_texts;
  std::string prompt;  // the instructions; empty in single mode
  Mode mode = Mode::options;

  static Call make(const Question& question);
};

struct GliclassRow {
  TokenIds input_ids;
  std::vector<std::size_t> label_pos;  // one per label, in order
  bool state_truncated = false;
  Mode mode = Mode::options;
};

struct GliclassLayout {
  std::uint64_t max_len = 0;
  GliclassTokens special_tokens;
  std::uint64_t min_markers = 1;
  std::vector<std::string> sanitize;

  // Caller text cleaned: `sanitize` in list order, then the two marker texts.
  std::string clean(std::string_view text) const;
  // serialize_state's text, cleaned. Once per request.
  std::string state_text(const kit::json::Value& state) const;
  // The whole input text of one call.
  std::string text(std::string_view state_text, const Call& call) const;

  // The row of one question. Errors carry no question id; the runner adds it.
  std::expected<GliclassRow, Error> encode(const TokenEncoder& encoder, std::string_view state_text,
                                           const Question& question) const;
};

}  // namespace tarnel::decision::gliclass

template <>
inline constexpr auto kit::json::record<tarnel::decision::gliclass::GliclassTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::gliclass::GliclassTokens;
  return Record{"GliclassTokens",
                field("cls", &T::cls),
                field("sep", &T::sep),
                field("pad", &T::pad),
                field("label", &T::label),
                field("label_text", &T::label_text),
                field("text_sep_text", &T::text_sep_text)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::gliclass::GliclassLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::gliclass::GliclassLayout;
  return Record{"GliclassLayout",
                object_only,
                field("max_len", &T::max_len, usize),
                field("special_tokens", &T::special_tokens),
                defaulted("min_markers", &T::min_markers, [] { return std::uint64_t{1}; }),
                field("sanitize", &T::sanitize)};
}();
