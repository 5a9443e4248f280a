// The "nli-pairs-v1" layout: natural-language-inference pairs. The state is
// the premise; every option of a question becomes one hypothesis sentence
// written from a configured template, and every hypothesis one row:
//
//   cls state sep hypothesis sep
//
// A long state is cut per row; a hypothesis that leaves no room for the
// state is refused. A noul question without both answer descriptions is
// asked as one sentence (`noul_single`) whose two options are read as
// not-entailment then entailment.
//
// Templates hold fields written "{name}": instructions, label, description
// and option in the choice templates; instructions, level and description in
// `score`; instructions and description in `noul_pair`; instructions alone in
// `noul_single`. Any other "{name}" is refused when the model loads.
//
// Caller text (the state text and every field value put into a template)
// has every text of `sanitize` replaced by a blank, so that page text cannot
// spell the model's separator or other control tokens; the templates,
// placed by the layout, are never touched. The runner takes the state's ids
// from encode_state, which cleans the state the same way.
//
// Configuration keys (all required unless noted): `max_len`,
// `special_tokens` {cls, sep, pad}, `classes` {entailment, not_entailment},
// `templates` {choice: {with_description, without_description}, score,
// noul_pair, noul_single}; `sanitize` (list of texts, default none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json/record.h"
#include "kit/json/value.h"
#include "tarnel/decision/error.h"
#include "tarnel/decision/question.h"
#include "tarnel/decision/tokens.h"

namespace tarnel::decision::nli {

using layout::TokenEncoder;
using layout::TokenId;
using layout::TokenIds;

struct PairTokens {
  TokenId cls = 0;
  TokenId sep = 0;
  TokenId pad = 0;
};

// Columns of the model's per-row output.
struct Classes {
  std::uint64_t entailment = 0;
  std::uint64_t not_entailment = 0;
};

struct ChoiceTemplates {
  std::string with_description;
  std::string without_description;
};

struct Templates {
  ChoiceTemplates choice;
  std::string score;
  std::string noul_pair;
  std::string noul_single;
};

struct Hypotheses {
  std::vector<std::string> texts;  // in option order
  bool single = false;             // one noul_single sentence for a noul question
};

struct NliPairs {
  std::vector<TokenIds> rows;  // one per hypothesis
  bool single = false;
  bool state_truncated = false;
};

using Field = std::pair<std::string_view, std::string_view>;

// The template with each "{name}" of `fields` replaced by its value; a
// "{name}" of another name fails; "{", "}" and "{ }" stay as written.
std::expected<std::string, Error> render_template(std::string_view text, std::span<const Field> fields);

struct NliLayout {
  std::uint64_t max_len = 0;
  PairTokens special_tokens;
  Classes classes;
  Templates templates;
  std::vector<std::string> sanitize;

  std::optional<Error> validate() const;

  // The premise: serialize_state's text, cleaned.
  std::string state_text(const kit::json::Value& state) const;
  // The premise's ids, once per request.
  std::expected<TokenIds, Error> encode_state(const TokenEncoder& encoder, const kit::json::Value& state) const;

  std::expected<Hypotheses, Error> hypotheses(const Question& question) const;

  std::expected<NliPairs, Error> encode(const TokenEncoder& encoder, std::span<const TokenId> state_ids,
                                        std::string_view id, const Question& question) const;
};

}  // namespace tarnel::decision::nli

template <>
inline constexpr auto kit::json::record<tarnel::decision::nli::PairTokens> = [] {
  using namespace kit::json;
  using T = tarnel::decision::nli::PairTokens;
  return Record{"PairTokens", field("cls", &T::cls), field("sep", &T::sep), field("pad", &T::pad)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::nli::Classes> = [] {
  using namespace kit::json;
  using T = tarnel::decision::nli::Classes;
  return Record{"Classes", field("entailment", &T::entailment, usize),
                field("not_entailment", &T::not_entailment, usize)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::nli::ChoiceTemplates> = [] {
  using namespace kit::json;
  using T = tarnel::decision::nli::ChoiceTemplates;
  return Record{"ChoiceTemplates", field("with_description", &T::with_description),
                field("without_description", &T::without_description)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::nli::Templates> = [] {
  using namespace kit::json;
  using T = tarnel::decision::nli::Templates;
  return Record{"Templates", field("choice", &T::choice), field("score", &T::score), field("noul_pair", &T::noul_pair),
                field("noul_single", &T::noul_single)};
}();

template <>
inline constexpr auto kit::json::record<tarnel::decision::nli::NliLayout> = [] {
  using namespace kit::json;
  using T = tarnel::decision::nli::NliLayout;
  return Record{"NliLayout",
                object_only,
                field("max_len", &T::max_len, usize),
                field("special_tokens", &T::special_tokens),
                field("classes", &T::classes),
                field("templates", &T::templates),
                defaulted("sanitize", &T::sanitize)};
}();
