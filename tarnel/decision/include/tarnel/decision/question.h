// Typed decision questions as local decision models take them. Questions
// arrive as a JSON value (an object of question id -> definition) whatever
// checks a caller made before, so the parser enforces the whole schema and
// words every fault for the user:
//
//   {"type": "choice", "instructions": ..., "criteria": {label: description} or [label, ...]}
//   {"type": "score",  "instructions": ..., "criteria": [level 0, level 1, ...]}
//   {"type": "noul",   "instructions": ..., "criteria": {"true": ..., "false": ...}}  (criteria optional)
//
// The definitions carry free-form parts (any JSON as descriptions, further
// keys read by prompt layouts, case-folded noul keys) and each fault has its
// own message, so they are interpreted from the Value rather than decoded as
// fixed records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/json/codec.h"
#include "kit/json/value.h"
#include "tarnel/decision/error.h"

namespace tarnel::decision {

// Ordinals are fixed: models take the type as 0, 1 or 2 and calibration
// files index their temperatures by it.
enum class QuestionType : std::uint8_t { choice = 0, score = 1, noul = 2 };

// "choice", "score" or "noul".
std::string_view wire_word(QuestionType type);

struct ChoiceCriteria {
  // Label -> description (any JSON value; null for labels given as a list),
  // in the order of the definition. Never empty.
  kit::json::Object options;
  friend bool operator==(const ChoiceCriteria&, const ChoiceCriteria&) = default;
};

struct ScoreCriteria {
  // Level descriptions, level 0 first. Never empty.
  kit::json::Array levels;
  friend bool operator==(const ScoreCriteria&, const ScoreCriteria&) = default;
};

struct NoulCriteria {
  std::optional<kit::json::Value> false_description;
  std::optional<kit::json::Value> true_description;
  friend bool operator==(const NoulCriteria&, const NoulCriteria&) = default;
};

// Always the alternative of the question's type.
using Criteria = std::variant<ChoiceCriteria, ScoreCriteria, NoulCriteria>;

struct Question {
  std::string instructions;
  // The whole definition object; layouts read further keys of their own.
  kit::json::Value definition;
  Criteria criteria;
  QuestionType type = QuestionType::choice;

  // Parses one definition. Every error is `invalid` with the text
  // `question "<id>": <message>`.
  static std::expected<Question, Error> parse(std::string_view id, const kit::json::Value& definition);

  // Options as the model sees them: as many as the model scores (choice:
  // labels, score: levels, noul: 2, false first).
  std::size_t option_count() const;
  // The option texts a layout shows, one per option in option order.
  std::vector<std::string> render_options() const;

  friend bool operator==(const Question&, const Question&) = default;
};

// Questions by id, in the order of the questions object.
using Questions = kit::json::OrderedMap<Question>;

// Parses every question in order; the first failure ends the parse.
std::expected<Questions, Error> parse_questions(const kit::json::Value& questions);

}  // namespace tarnel::decision
