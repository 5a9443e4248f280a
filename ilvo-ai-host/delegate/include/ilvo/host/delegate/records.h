// The delegate's own JSON records beyond its tool arguments (`Args` and
// `TextValue` live with the other browser tool records): the decision reply
// the run loop reads for both providers, and one choice answer of it.
//
// Replies are read from already parsed values, so their messages carry no
// position. A reply that does not read is never shown with these messages:
// the run loop and the step plan replace them by their own texts.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brask/decision/response.h"
#include "ilvo/host/browser_tool_args.h"
#include "kit/json/json.h"

namespace ilvo::host::delegate {

// The token counts of one decision call; the same form as a typed decision
// response's usage.
using Usage = brask::decision::Usage;

// One decision reply. Open: keys outside the record are skipped.
struct Decisions {
  kit::json::Object answers;  // question id to the answer as received
  Usage usage;                // null refused
  std::optional<std::string> model;
  std::vector<std::string> deterministic_questions;  // null refused
  friend bool operator==(const Decisions&, const Decisions&) = default;
};

// One choice answer. Open; `type` is checked later, against the question.
struct Choice {
  std::string type;
  std::string choice;
  double confidence = 0;
  std::map<std::string, double> probabilities;
  friend bool operator==(const Choice&, const Choice&) = default;
};

std::expected<Decisions, kit::json::Error> read_decisions(const kit::json::Value& reply);
std::expected<Choice, kit::json::Error> read_choice(const kit::json::Value& answer);

// The host-supplied values as the decision state carries them: an array of
// {"field", "text"} objects in list order.
kit::json::Value text_values_value(std::span<const TextValue> values);

}  // namespace ilvo::host::delegate

template <>
inline constexpr auto kit::json::record<ilvo::host::delegate::Decisions> = [] {
  using namespace kit::json;
  using R = ilvo::host::delegate::Decisions;
  return Record{"Decisions", field("answers", &R::answers), field("usage", &R::usage),
                optional("model", &R::model, trailing),
                defaulted("deterministic_questions", &R::deterministic_questions)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::delegate::Choice> = [] {
  using namespace kit::json;
  using R = ilvo::host::delegate::Choice;
  return Record{"Choice", field("type", &R::type), field("choice", &R::choice), field("confidence", &R::confidence),
                field("probabilities", &R::probabilities)};
}();
