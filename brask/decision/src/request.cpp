/*
 * Holds the rules a decision request must meet before a backend sees it, and the conversions
 * between requests and JSON. DecisionRequest::validate checks the request as a whole and then each
 * question in turn, returning the first failure. HarnessInput::validate adds the rules that tie
 * the API key and model store to the chosen backend, while parse_harness_input does the parsing
 * and leaves these rules to a later validate call.
 */
#include "brask/decision/request.h"

#include "brask/config/model_store.h"
#include "kit/text/unicode.h"

namespace brask::decision {

namespace {

bool blank(std::string_view text) { return kit::text::trim(text).empty(); }

constexpr std::string_view count_message = "Supply state and between 1 and 64 decision questions.";

DecisionResult<void> check_question(const std::string& id, const Question& question) {
  if (blank(id)) return fail("Decision question IDs cannot be empty.");
  // The explicit reference return avoids a copy and keeps the result pointing into the question,
  // which outlives this call.
  const Value& instructions = std::visit([](const auto& q) -> const Value& { return q.instructions; }, question);
  // An empty object or array counts as instructions; null and blank strings do not.
  if (instructions.is_null() || (instructions.is_string() && blank(instructions.as_string())))
    return fail("Decision question " + id + " needs instructions.");
  if (const auto* choice = std::get_if<ChoiceQuestion>(&question)) {
    const auto n = choice->criteria.size();
    bool ok = n >= 2 && n <= 255;
    // The names are looked at only if the count was right, and the walk stops at the first blank
    // one.
    for (auto it = choice->criteria.begin(); ok && it != choice->criteria.end(); ++it) ok = !blank(it->first);
    if (!ok) return fail("Decision choice " + id + " needs 2 to 255 named options.");
  } else if (const auto* score = std::get_if<ScoreQuestion>(&question)) {
    // The lower bound of 2 also matters to the response check, which computes the top level as the
    // count minus one.
    if (score->criteria.size() < 2 || score->criteria.size() > 10)
      return fail("Decision score " + id + " needs 2 to 10 levels.");
  }
  return {};
}

}  // namespace

std::string DecisionRequest::to_json_text() const { return kit::json::to_text(*this); }
Value DecisionRequest::to_json_value() const { return kit::json::to_value(*this); }
Value question_to_json_value(const Question& question) { return kit::json::to_value(question); }

DecisionResult<void> DecisionRequest::validate() const {
  if (blank(model)) return fail("Choose a decision model.");
  if (state.is_null() || questions.empty() || questions.size() > max_questions) return fail(std::string(count_message));
  // The size is that of the serialized text, so the whole request is written out once just to
  // measure it. The cheap tests above come first.
  if (to_json_text().size() > max_request_bytes) return fail("Decision request exceeds its size limit.");
  for (const auto& [id, question] : questions)
    if (auto checked = check_question(id, question); !checked) return checked;
  return {};
}

DecisionResult<void> HarnessInput::validate() const {
  if (auto checked = request.validate(); !checked) return checked;
  if (!std::holds_alternative<TarnelBackend>(backend)) {
    if (model_store) return fail("Remote decisions do not use a local modelStore.");
    return {};
  }
  if (api_key) return fail("Local decision models do not use an API key.");
  if (!model_store) return fail("Local decisions require an explicit modelStore.");
  // Built only to see whether the configuration is valid, then dropped; evaluate_input builds its
  // own store when it needs one.
  auto store = config::ModelStore::from_configuration(*model_store);
  if (!store) return fail(store.error().message);
  return {};
}

std::expected<HarnessInput, kit::json::Error> parse_harness_input(std::string_view text) {
  return kit::json::from_text<HarnessInput>(text);
}

}  // namespace brask::decision
