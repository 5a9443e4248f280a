// Typed decision requests: the state, the decision model and 1 to 64 typed
// questions (noul, choice, score) keyed by id; the backend that answers; and
// the one input line of the evaluate worker that joins them. Maps keyed by
// text (question ids, option labels) are std::map: ascending byte order, a
// repeated key keeps its last value.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brask/config/model_store.h"
#include "brask/decision/error.h"
#include "kit/json/json.h"

namespace brask::decision {

using kit::json::Value;

struct NoulQuestion {
  Value instructions;
  std::optional<Value> criteria;  // absent or null: none
  friend bool operator==(const NoulQuestion&, const NoulQuestion&) = default;
};
struct ChoiceQuestion {
  Value instructions;
  std::map<std::string, Value> criteria;  // option label to description
  friend bool operator==(const ChoiceQuestion&, const ChoiceQuestion&) = default;
};
struct ScoreQuestion {
  Value instructions;
  std::vector<Value> criteria;  // the levels, in order
  friend bool operator==(const ScoreQuestion&, const ScoreQuestion&) = default;
};
using Question = std::variant<NoulQuestion, ChoiceQuestion, ScoreQuestion>;

struct DecisionRequest {
  Value state;
  std::string model;
  std::map<std::string, Question> questions;

  // The first failing rule's message; the compact text is measured.
  DecisionResult<void> validate() const;
  // The compact JSON text (the Qeth request body, and what validate measures).
  std::string to_json_text() const;
  Value to_json_value() const;

  friend bool operator==(const DecisionRequest&, const DecisionRequest&) = default;
};

inline constexpr std::size_t max_request_bytes = 2'000'000;
inline constexpr std::size_t max_questions = 64;

struct QethBackend {
  std::optional<std::string> endpoint;
  friend bool operator==(const QethBackend&, const QethBackend&) = default;
};
struct OpenaiBackend {
  std::optional<std::string> endpoint;
  friend bool operator==(const OpenaiBackend&, const OpenaiBackend&) = default;
};
struct TarnelBackend {
  friend bool operator==(const TarnelBackend&, const TarnelBackend&) = default;
};
using HarnessBackend = std::variant<QethBackend, OpenaiBackend, TarnelBackend>;

struct HarnessInput {
  DecisionRequest request;
  HarnessBackend backend;
  std::optional<std::string> api_key;
  std::optional<config::ModelStoreConfiguration> model_store;

  // The request, then the pairing of backend, key and model store.
  DecisionResult<void> validate() const;

  friend bool operator==(const HarnessInput&, const HarnessInput&) = default;
};

// Reads one input line (its line end included); the error is the reader's.
std::expected<HarnessInput, kit::json::Error> parse_harness_input(std::string_view text);

Value question_to_json_value(const Question& question);

}  // namespace brask::decision

template <>
inline constexpr auto kit::json::record<brask::decision::NoulQuestion> = [] {
  using namespace kit::json;
  using Q = brask::decision::NoulQuestion;
  return Record{"Noul", field("instructions", &Q::instructions), optional("criteria", &Q::criteria, omit_when_absent)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::ChoiceQuestion> = [] {
  using namespace kit::json;
  using Q = brask::decision::ChoiceQuestion;
  return Record{"Choice", field("instructions", &Q::instructions), field("criteria", &Q::criteria)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::ScoreQuestion> = [] {
  using namespace kit::json;
  using Q = brask::decision::ScoreQuestion;
  return Record{"Score", field("instructions", &Q::instructions), field("criteria", &Q::criteria)};
}();
template <>
inline constexpr auto kit::json::tagged<brask::decision::Question> =
    kit::json::Tagged<3>{"Question", "type", {"noul", "choice", "score"}};

template <>
inline constexpr auto kit::json::record<brask::decision::DecisionRequest> = [] {
  using namespace kit::json;
  using R = brask::decision::DecisionRequest;
  return Record{"DecisionRequest", field("state", &R::state), field("model", &R::model),
                field("questions", &R::questions)};
}();

template <>
inline constexpr auto kit::json::record<brask::decision::QethBackend> = [] {
  using namespace kit::json;
  return Record{"Qeth", deny_unknown, field("endpoint", &brask::decision::QethBackend::endpoint)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::OpenaiBackend> = [] {
  using namespace kit::json;
  return Record{"Openai", deny_unknown, field("endpoint", &brask::decision::OpenaiBackend::endpoint)};
}();
template <>
inline constexpr auto kit::json::record<brask::decision::TarnelBackend> = kit::json::Record{"Tarnel"};
template <>
inline constexpr auto kit::json::tagged<brask::decision::HarnessBackend> =
    kit::json::Tagged<3>{"HarnessBackend", "kind", {"qeth", "openai", "tarnel"}};

template <>
inline constexpr auto kit::json::record<brask::decision::HarnessInput> = [] {
  using namespace kit::json;
  using H = brask::decision::HarnessInput;
  return Record{"HarnessInput",
                deny_unknown,
                field("request", &H::request),
                field("backend", &H::backend),
                field("apiKey", &H::api_key),
                optional("modelStore", &H::model_store, omit_when_absent)};
}();
