// The OpenAI Decisions backend: the request converted to the service's own
// wire form, and its reply converted back and checked answer by answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brask/decision/model.h"
#include "kit/url/url.h"

namespace brask::decision::openai {

// Held in a vector, not a map, so a value repeated in the reply is still visible to the
// conversion.
struct ChoiceProbability {
  std::string value;
  double probability = 0;
};
// The level is a number here, while the converted answer keys its probabilities by text such as
// "0" or "1" (level_key).
struct ScoreProbability {
  std::uint64_t value = 0;
  std::string label;
  double probability = 0;
};
// Each wire answer carries its question's "name" in the same object.
struct PredicateAnswer {
  // Optional, so an answer without a name can be represented; whoever reads it must handle the
  // empty case before matching it to a question id.
  std::optional<std::string> name;
  double probability = 0;
};
struct ChoiceAnswer {
  std::optional<std::string> name;
  std::string choice;
  double confidence = 0;
  std::vector<ChoiceProbability> probabilities;
};
struct ScoreAnswer {
  std::optional<std::string> name;
  double score = 0;
  double confidence = 0;
  std::vector<ScoreProbability> probabilities;
};
// Has no counterpart in the Answer variant, so convert has no typed answer to turn it into.
struct RefusalAnswer {
  std::optional<std::string> name;
};
using NamedAnswer = std::variant<PredicateAnswer, ChoiceAnswer, ScoreAnswer, RefusalAnswer>;

// Answers arrive as a list and are tied to questions by name, whereas DecisionResponse maps them
// by question id. Usage is a plain member here but optional there.
struct Response {
  std::string model;
  std::vector<NamedAnswer> answers;
  Usage usage;
};

// One wire question.
Value question_payload(std::string_view id, const Question& question);
// The whole request body as a JSON value.
Value request_payload(const DecisionRequest& request);
// The reply converted to a response (before validate_for).
DecisionResult<DecisionResponse> convert(const DecisionRequest& request, Response reply);

// Instances come from with_endpoint, since the constructor is private. evaluate is const and takes
// its endpoint, key and settings from the members.
class OpenAI final : public DecisionModel {
 public:
  // Returns a result because the endpoint text has to become a Url before the object can exist. An
  // error therefore leaves no half-built backend.
  static DecisionResult<OpenAI> with_endpoint(std::string api_key, std::string_view endpoint,
                                              RemoteSettings settings = {});
  DecisionResult<DecisionResponse> evaluate(const DecisionRequest& request, std::stop_token stop) const override;
  // The reference points into this object and must not outlive it.
  const kit::url::Url& endpoint() const { return endpoint_; }

 private:
  // Private, and takes an already parsed Url, so code outside the class cannot skip with_endpoint.
  OpenAI(kit::url::Url endpoint, std::string api_key, RemoteSettings settings)
      : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)), settings_(std::move(settings)) {}
  kit::url::Url endpoint_;
  std::string api_key_;
  RemoteSettings settings_;
};

// https://<the OpenAI host>/v1/decisions
std::string default_endpoint();

}  // namespace brask::decision::openai

// These specializations stand outside the brask namespace because the primary template belongs to
// kit::json. Each must be declared before the first use that would instantiate it, so keep them in
// this header next to the types.
template <>
inline constexpr auto kit::json::record<brask::decision::openai::ChoiceProbability> = [] {
  using namespace kit::json;
  using P = brask::decision::openai::ChoiceProbability;
  return Record{"ChoiceProbability", field("value", &P::value), field("probability", &P::probability)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::openai::ScoreProbability> = [] {
  using namespace kit::json;
  using P = brask::decision::openai::ScoreProbability;
  return Record{"ScoreProbability", field("value", &P::value), field("label", &P::label),
                field("probability", &P::probability)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::openai::PredicateAnswer> = [] {
  using namespace kit::json;
  using A = brask::decision::openai::PredicateAnswer;
  // The record lists no "type" field: that key belongs to the tagged variant below, which picks
  // the alternative.
  return Record{"Predicate", field("name", &A::name), field("probability", &A::probability)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::openai::ChoiceAnswer> = [] {
  using namespace kit::json;
  using A = brask::decision::openai::ChoiceAnswer;
  return Record{"Choice", field("name", &A::name), field("choice", &A::choice), field("confidence", &A::confidence),
                field("probabilities", &A::probabilities)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::openai::ScoreAnswer> = [] {
  using namespace kit::json;
  using A = brask::decision::openai::ScoreAnswer;
  // Unlike the score answer in response.h there is no legend; the level labels come inside each
  // probability entry.
  return Record{"Score", field("name", &A::name), field("score", &A::score), field("confidence", &A::confidence),
                field("probabilities", &A::probabilities)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::openai::RefusalAnswer> = [] {
  using namespace kit::json;
  return Record{"Refusal", field("name", &brask::decision::openai::RefusalAnswer::name)};
}();
// The four tags stand in the order of the NamedAnswer alternatives: "predicate" is PredicateAnswer
// and "refusal" is RefusalAnswer. Change the order or the number of either list together with the
// other, including the 4.
template <>
inline constexpr auto kit::json::tagged<brask::decision::openai::NamedAnswer> =
    kit::json::Tagged<4>{"WireAnswer", "type", {"predicate", "choice", "score", "refusal"}};
template <>
inline constexpr auto kit::json::record<brask::decision::openai::Response> = [] {
  using namespace kit::json;
  using R = brask::decision::openai::Response;
  // "usage" is read through the Usage record in response.h, so renaming its keys there also
  // changes what is read from this service.
  return Record{"Response", field("model", &R::model), field("answers", &R::answers), field("usage", &R::usage)};
}();
