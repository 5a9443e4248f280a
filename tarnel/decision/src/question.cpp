/*
 * Turns JSON question definitions into typed Question values and renders their options as text.
 * parse_questions walks an object of ids and calls Question::parse for each, which adds the id to
 * whatever message parse_definition or parse_criteria returned. Errors travel as std::expected,
 * and the first bad question ends the whole parse. The type field and the alternative held in the
 * criteria variant are set together here, and later code relies on their agreement when it calls
 * std::get.
 */
#include "tarnel/decision/question.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <utility>

#include "kit/json/writer.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

namespace {

constexpr std::string_view kChoiceCriteria =
    "a choice question takes 'criteria' as a dict of label -> description, or a list of labels";
constexpr std::string_view kScoreCriteria =
    "a score question takes 'criteria' as a list of level descriptions, index 0 first";
constexpr std::string_view kNoulCriteria =
    "a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or omits it";
constexpr std::string_view kNoCriterion = "a choice question needs at least one criterion";

// Python's names for the kinds of a definition's parts.
std::string_view kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::number:
      return "number";
    case Value::Kind::string:
      return "string";
    case Value::Kind::array:
      return "list";
    case Value::Kind::object:
      return "object";
  }
  return "object";
}

// Full Unicode lower-casing, as the noul criteria keys are matched.
std::string lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A description as text: a string as it stands, anything else as Python JSON.
std::string description_text(const Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return pyjson::dumps(v, false);
}

// Blank means missing, null or an empty string. Other empty values, such as {} or [], count as a
// description and are rendered as JSON.
bool absent_or_empty(const std::optional<Value>& v) {
  if (!v || v->is_null()) return true;
  const auto* s = v->if_string();
  return s && s->empty();
}

// Checks the criteria against the question type and converts them to the matching variant
// alternative. A missing value and a JSON null are treated alike: choice and score reject them,
// while noul accepts them and leaves both descriptions unset.
std::expected<Criteria, std::string> parse_criteria(QuestionType type, const Value* raw) {
  const Value* criteria = raw && !raw->is_null() ? raw : nullptr;
  switch (type) {
    case QuestionType::choice: {
      if (!criteria || !(criteria->is_array() || criteria->is_object()))
        return std::unexpected(std::string(kChoiceCriteria));
      ChoiceCriteria choice;
      if (const auto* list = criteria->if_array()) {
        if (list->empty()) return std::unexpected(std::string(kNoCriterion));
        // Labels are checked in a pass of their own, since as_string below needs strings.
        for (const auto& label : *list)
          if (!label.is_string())
            return std::unexpected(fmt::format("choice labels must be strings, got {}", kind_name(label)));
        // Repeated labels collapse into the first occurrence, so ["a", "b", "a"] gives two
        // options. The null value marks a label without a description, just as an explicit null
        // does in the object form.
        for (const auto& label : *list)
          if (!choice.options.contains(label.as_string())) choice.options.insert_or_assign(label.as_string(), Value());
      } else {
        if (criteria->as_object().empty()) return std::unexpected(std::string(kNoCriterion));
        choice.options = criteria->as_object();
      }
      return choice;
    }
    case QuestionType::score: {
      const auto* levels = criteria ? criteria->if_array() : nullptr;
      if (!levels) return std::unexpected(std::string(kScoreCriteria));
      if (levels->empty()) return std::unexpected(std::string("a score question needs at least one level"));
      return ScoreCriteria{*levels};
    }
    case QuestionType::noul: {
      NoulCriteria noul;
      if (!criteria) return noul;
      const auto* object = criteria->if_object();
      if (!object) return std::unexpected(std::string(kNoulCriteria));
      // Keys are matched after lower-casing, so "True" and "TRUE" both set the true description
      // and the last one in iteration order wins. Other keys are ignored without an error.
      for (const auto& [key, value] : *object) {
        const std::string folded = lower(key);
        if (folded == "false")
          noul.false_description = value;
        else if (folded == "true")
          noul.true_description = value;
      }
      return noul;
    }
  }
  // Reached only if type holds a value outside the enumeration, since each case above returns.
  return std::unexpected(std::string(kChoiceCriteria));
}

// Checks run in a fixed order: object, type, instructions, criteria. A definition with several
// mistakes therefore reports the earliest of them, without the question id, which the caller adds.
std::expected<Question, std::string> parse_definition(const Value& definition) {
  if (!definition.is_object())
    return std::unexpected(fmt::format("definition must be an object, got {}", kind_name(definition)));

  const Value* type_value = definition.find("type");
  std::optional<QuestionType> type;
  // A type that is missing or not a string leaves the optional empty and ends in the same error as
  // an unknown word.
  if (const auto* word = type_value ? type_value->if_string() : nullptr) {
    if (*word == "choice")
      type = QuestionType::choice;
    else if (*word == "score")
      type = QuestionType::score;
    else if (*word == "noul")
      type = QuestionType::noul;
  }
  if (!type)
    return std::unexpected(fmt::format(R"(unknown type {}; use one of ["choice", "noul", "score"])",
                                       type_value ? kit::json::to_compact(*type_value) : "null"));

  // A missing key is an error, but a present null is not: it goes through dumps and becomes the
  // text null. Other non-string instructions become JSON text with non-ASCII characters escaped.
  const Value* instructions_value = definition.find("instructions");
  if (!instructions_value)
    return std::unexpected(std::string("no 'instructions'; add the text the model should answer"));
  std::string instructions =
      instructions_value->is_string() ? instructions_value->as_string() : pyjson::dumps(*instructions_value, true);

  auto criteria = parse_criteria(*type, definition.find("criteria"));
  if (!criteria) return std::unexpected(std::move(criteria.error()));
  // The whole definition is stored beside the parsed criteria because the tovik layout goes back
  // to it for the raw criteria and instructions.
  return Question{std::move(instructions), definition, std::move(*criteria), *type};
}

}  // namespace

std::string_view wire_word(QuestionType type) {
  switch (type) {
    case QuestionType::choice:
      return "choice";
    case QuestionType::score:
      return "score";
    case QuestionType::noul:
      return "noul";
  }
  return "choice";
}

std::expected<Question, Error> Question::parse(std::string_view id, const Value& definition) {
  auto q = parse_definition(definition);
  if (!q) return std::unexpected(Error::invalid(question_message(id, q.error())));
  return std::move(*q);
}

// Matches the number of strings render_options returns. A noul question has two options even when
// its criteria were left out.
std::size_t Question::option_count() const {
  switch (type) {
    case QuestionType::choice:
      return std::get<ChoiceCriteria>(criteria).options.size();
    case QuestionType::score:
      return std::get<ScoreCriteria>(criteria).levels.size();
    case QuestionType::noul:
      return 2;
  }
  return 0;
}

// The position of a string is its option index. Choice options follow the order of the stored
// labels, score levels their index, and noul puts false at 0 and true at 1, the order in which the
// model layouts give their noul options or logits.
std::vector<std::string> Question::render_options() const {
  std::vector<std::string> out;
  if (const auto* choice = std::get_if<ChoiceCriteria>(&criteria)) {
    for (const auto& [label, description] : choice->options) {
      const auto* s = description.if_string();
      // Without a description the label stands alone, with no colon. A label "red" described as
      // "warm" gives "red: warm", and one described by an empty object gives "red: {}".
      if (description.is_null() || (s && s->empty()))
        out.push_back(label);
      else
        out.push_back(label + ": " + description_text(description));
    }
  } else if (const auto* score = std::get_if<ScoreCriteria>(&criteria)) {
    for (std::size_t i = 0; i < score->levels.size(); ++i)
      out.push_back(fmt::format("level {}: {}", i, description_text(score->levels[i])));
  } else if (const auto* noul = std::get_if<NoulCriteria>(&criteria)) {
    // Both lines are written whether or not a description was given; a blank one gets the stock
    // sentence.
    out.push_back("false: " + (absent_or_empty(noul->false_description) ? std::string("no, the statement does not hold")
                                                                        : description_text(*noul->false_description)));
    out.push_back("true: " + (absent_or_empty(noul->true_description) ? std::string("yes, the statement holds")
                                                                      : description_text(*noul->true_description)));
  }
  return out;
}

// Entries keep the iteration order of the object. An empty object is refused, so a successful
// result holds at least one question.
std::expected<Questions, Error> parse_questions(const Value& questions) {
  const auto* object = questions.if_object();
  if (!object) return std::unexpected(Error::invalid("questions must be an object of question id -> definition"));
  if (object->empty()) return std::unexpected(Error::invalid("questions must contain at least one question"));
  Questions out;
  out.entries.reserve(object->size());
  for (const auto& [id, definition] : *object) {
    auto q = Question::parse(id, definition);
    if (!q) return std::unexpected(std::move(q.error()));
    out.entries.emplace_back(id, std::move(*q));
  }
  return out;
}

}  // namespace tarnel::decision
