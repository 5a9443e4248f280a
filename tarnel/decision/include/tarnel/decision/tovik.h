// The "tovik-pointer-v1" layout: one row per question that points at one of
// its options.
//
//   state state-text question instructions (option_open option1 option_close) ... decide
//
// The state is written as indented text (render_value), encoded once per
// request and cut to `max_state_tokens` (its marker included); a row longer
// than `max_row_tokens` is refused, never cut. The markers are configured
// ids only; every caller text (state, instructions, options) has each text of
// `sanitize` replaced by a blank and then passes escape_delimiters, so that
// nothing it holds spells a control token of the model's tokenizer.
//
// Configuration keys (all required unless noted): `max_state_tokens`,
// `max_row_tokens`, `min_options`, `max_options`, `special_tokens` {state,
// question, option_open, option_close, decide, pad}; `sanitize` (list of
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

namespace tarnel::decision::tovik {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

struct TovikTokens {
  TokenId state = 0;
  TokenId question = 0;
  TokenId option_open = 0;
  TokenId option_close = 0;
  TokenId decide = 0;
  TokenId pad = 0;
};

struct TovikState {
  TokenIds ids;           // the state marker, then at most max_state_tokens - 1 ids
  std::size_t total = 0;  // ids of the whole state text, marker not counted
  bool truncated = false;
};

struct RenderedQuestion {
  std::string instructions;
  std::vector<std::string> options;
};

struct TovikRow {
  TokenIds input_ids;
  std::vector<std::size_t> opt_pos;  // each option's option_close, in option order
  std::size_t decide_pos = 0;        // the decide marker, the row's last position
};

struct TovikLayout {
  std::uint64_t max_state_tokens = 0;
  std::uint64_t max_row_tokens = 0;
  std::uint64_t min_options = 0;
  std::uint64_t max_options = 0;
  TovikTokens special_tokens;
  std::vector<std::string> sanitize;

  std::optional<Error> validate() const;

  // Caller text as it enters a row: sanitize texts blanked, then escaped.
  std::string clean(std::string_view text) const;

  std::expected<TovikState, Error> encode_state(const TokenEncoder& encoder, const kit::json::Value& state) const;

  // The question's texts, unescaped. Choice criteria must be an object.
  std::expected<RenderedQuestion, Error> render_question(std::string_view id, const Question& question) const;

  // The row of one question behind the state ids of encode_state.
  std::expected<TovikRow, Error> encode(const TokenEncoder& encoder, std::span<const TokenId> state_ids,
                                        std::string_view id, const Question& question) const;
};

// Every "<|name|>" (name: one or more of A-Z, a-z, 0-9, _) rewritten as
// "<¦name¦>"; any other text, a lone "<|" included, unchanged.
std::string escape_delimiters(std::string_view text);

// The text form of a JSON value: null empty, booleans True/False, numbers as
// Python writes them, strings unquoted, arrays as "- " lines, objects as
// "key: value" lines, nested values indented two blanks per depth.
std::string render_value(const kit::json::Value& value, std::size_t depth);

// The label alone when the description is absent, null or empty; otherwise
// "label: " and the description's render_value.
std::string option_text(std::string_view label, const kit::json::Value* description);

}  // namespace tarnel::decision::tovik

template <>
inline constexpr auto kit::json::record<tarnel::decision::tovik::TovikTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::tovik::TovikTokens;
  return Record{"TovikTokens",
                field("state", &T::state),
                field("question", &T::question),
                field("option_open", &T::option_open),
                field("option_close", &T::option_close),
                field("decide", &T::decide),
                field("pad", &T::pad)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::tovik::TovikLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::tovik::TovikLayout;
  return Record{"TovikLayout",
                object_only,
                field("max_state_tokens", &T::max_state_tokens),
                field("max_row_tokens", &T::max_row_tokens),
                field("min_options", &T::min_options),
                field("max_options", &T::max_options),
                field("special_tokens", &T::special_tokens),
                defaulted("sanitize", &T::sanitize)};
}();
