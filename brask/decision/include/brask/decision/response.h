// Typed decision answers: one Answer per question id, the model that
// answered and its token counts; and the check of a response against the
// request it answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "brask/decision/error.h"
#include "brask/decision/request.h"
#include "kit/json/json.h"

namespace brask::decision {

struct NoulAnswer {
  double noul = 0;
  // Defaulted equality compares the doubles exactly, with no tolerance, and an answer holding NaN
  // is not equal even to itself.
  friend bool operator==(const NoulAnswer&, const NoulAnswer&) = default;
};
// The map holds one probability for each option label, in ascending byte order whatever order the
// backend used.
struct ChoiceAnswer {
  std::string choice;
  std::map<std::string, double> probabilities;
  double confidence = 0;
  friend bool operator==(const ChoiceAnswer&, const ChoiceAnswer&) = default;
};
// legend and probabilities are both keyed by level_key text. As text "10" sorts before "2", so
// walking either map does not follow level order once there are more than ten levels.
struct ScoreAnswer {
  double score = 0;
  std::map<std::string, Value> legend;  // level key to what the level stands for
  std::map<std::string, double> probabilities;
  double confidence = 0;
  friend bool operator==(const ScoreAnswer&, const ScoreAnswer&) = default;
};
using Answer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer>;

// Both counts start at zero, so a Usage filled in part reads as zero rather than as unknown;
// unknown is an empty DecisionResponse::usage.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct DecisionResponse {
  std::string model;
  std::map<std::string, Answer> answers;
  // Empty when there are no token counts to report, which equality treats as different from counts
  // of zero.
  std::optional<Usage> usage;

  // Whether it answers exactly `request`'s questions with sound answers.
  DecisionResult<void> validate_for(const DecisionRequest& request) const;

  friend bool operator==(const DecisionResponse&, const DecisionResponse&) = default;
};

// The level key of level i: "0", "1", ...
std::string level_key(std::size_t i);

}  // namespace brask::decision

// The strings are the JSON keys and the member pointers say where each value lives. Renaming a
// member leaves the JSON unchanged; renaming a string changes the format.
template <>
inline constexpr auto kit::json::record<brask::decision::NoulAnswer> = [] {
  using namespace kit::json;
  return Record{"Noul", field("noul", &brask::decision::NoulAnswer::noul)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::ChoiceAnswer> = [] {
  using namespace kit::json;
  using A = brask::decision::ChoiceAnswer;
  return Record{"Choice", field("choice", &A::choice), field("probabilities", &A::probabilities),
                field("confidence", &A::confidence)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::ScoreAnswer> = [] {
  using namespace kit::json;
  using A = brask::decision::ScoreAnswer;
  return Record{"Score", field("score", &A::score), field("legend", &A::legend),
                field("probabilities", &A::probabilities), field("confidence", &A::confidence)};
}();
// The tags follow the order of the Answer alternatives and use the same words as the Question tags
// in request.h. A new kind needs the variant, this list and its count changed together.
template <>
inline constexpr auto kit::json::tagged<brask::decision::Answer> =
    kit::json::Tagged<3>{"Answer", "type", {"noul", "choice", "score"}};
template <>
inline constexpr auto kit::json::record<brask::decision::Usage> = [] {
  using namespace kit::json;
  using U = brask::decision::Usage;
  // The keys are in snake case, unlike "apiKey" and "modelStore" in the worker's input line.
  return Record{"Usage", field("input_tokens", &U::input_tokens), field("output_tokens", &U::output_tokens)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::DecisionResponse> = [] {
  using namespace kit::json;
  using R = brask::decision::DecisionResponse;
  return Record{"DecisionResponse", field("model", &R::model), field("answers", &R::answers),
                field("usage", &R::usage)};
}();
