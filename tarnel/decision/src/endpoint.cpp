/*
 * Builds one token row per question in which every option is a JSON block, and records the
 * positions at which the model's output is to be read. encode gets the checked options in answer
 * order from options, then appends the header with state and instructions, one block per option
 * and a fixed closing text. Much of the input is read from the question's raw definition rather
 * than its parsed criteria. Nothing is cut: a row over the limit is an error.
 */
#include "tarnel/decision/endpoint.h"

#include <fmt/format.h>

#include "tarnel/decision/layout.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::endpoint {

using kit::json::Object;
using kit::json::Value;

namespace {

constexpr std::string_view kChoiceCriteria =
    R"(this model takes choice criteria as an object of label -> description; write a list of labels as {"label": null, ...})";
constexpr std::string_view kNoDescription = "The answer to the question is no.";
constexpr std::string_view kYesDescription = "The answer to the question is yes.";
constexpr std::string_view kTail =
    "\n\nSelect the single option best supported by the context and instructions.\nDecision:";

std::unexpected<Error> question_error(std::string_view id, std::string message) {
  return std::unexpected(Error::invalid(question_message(id, message)));
}

std::string text_or_canonical(const Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return pyjson::dumps_canonical(v);
}

}  // namespace

std::string payload(const Value& state) { return text_or_canonical(state); }

std::optional<Error> DecisionLayout::validate() const {
  if (prompt_version != kPromptVersion)
    return Error::invalid(
        fmt::format("prompt_version {} is not {}", quoted_text(prompt_version), quoted_text(kPromptVersion)));
  if (max_row_tokens == 0) return Error::invalid("max_row_tokens must be positive");
  // One lower limit serves both choice and score questions in options, so it must not exceed
  // either maximum.
  if (min_options < 1 || min_options > max_options || min_options > max_score_levels)
    return Error::invalid(fmt::format("min_options={} does not fit max_options={} and max_score_levels={}", min_options,
                                      max_options, max_score_levels));
  return std::nullopt;
}

// The order of the returned list is the order of cand_pos in the row: choices as stored, levels by
// index, and noul as false, then true.
std::expected<std::vector<DecisionOption>, Error> DecisionLayout::options(std::string_view id,
                                                                          const Question& question) const {
  std::vector<DecisionOption> out;
  switch (question.type) {
    case QuestionType::choice: {
      // The check looks at the raw definition, not at the parsed options, so that a plain list of
      // labels is refused with a hint on how to write it.
      const Value* criteria = question.definition.find("criteria");
      if (!criteria || !criteria->is_object()) return question_error(id, std::string(kChoiceCriteria));
      const Object& labels = std::get<ChoiceCriteria>(question.criteria).options;
      const std::size_t n = labels.size();
      if (n > max_options) return std::unexpected(Error::too_many_options(std::string(id), n, max_options));
      if (n < min_options)
        return question_error(
            id, fmt::format("this model takes {}..{} choice options, got {}", min_options, max_options, n));
      for (const auto& [label, description] : labels) {
        // With the key setting a missing description is filled with the label itself; otherwise
        // the block shows a JSON null.
        if (description.is_null() && choice_null_description == NullDescription::key)
          out.push_back({label, Value(label)});
        else
          out.push_back({label, description});
      }
      return out;
    }
    case QuestionType::score: {
      const auto& levels = std::get<ScoreCriteria>(question.criteria).levels;
      const std::size_t n = levels.size();
      if (n > max_score_levels || n < min_options)
        return question_error(
            id, fmt::format("this model takes {}..{} score levels, got {}", min_options, max_score_levels, n));
      for (std::size_t i = 0; i < n; ++i) out.push_back({std::to_string(i), levels[i]});
      return out;
    }
    case QuestionType::noul: {
      const Value* criteria = question.definition.find("criteria");
      // Missing and null criteria are both treated as an empty object, so both descriptions come
      // from the defaults.
      const Object empty;
      const Object* given = &empty;
      if (criteria && !criteria->is_null()) {
        given = criteria->if_object();
        if (!given) return question_error(id, "noul criteria must be an object");
      }
      // An unknown key is an error rather than ignored, so a key such as "yes" cannot silently
      // leave the default text in place.
      for (const auto& [key, value] : *given)
        if (key != "true" && key != "false")
          return question_error(
              id, fmt::format(R"(noul criteria may contain only "true" and "false", got {})", quoted_text(key)));
      const Value* no = given->find("false");
      const Value* yes = given->find("true");
      // The default stands in only for an absent key. A key given as null keeps its null
      // description.
      out.push_back({"false", no ? *no : Value(kNoDescription)});
      out.push_back({"true", yes ? *yes : Value(kYesDescription)});
      return out;
    }
  }
  return out;
}

std::expected<DecisionRow, Error> DecisionLayout::encode(const TokenEncoder& encoder, const Value& state,
                                                         std::string_view id, const Question& question) const {
  auto opts = options(id, question);
  if (!opts) return std::unexpected(std::move(opts.error()));

  const Value* instructions = question.definition.find("instructions");
  // Missing instructions read "null" in the prompt instead of being refused. Instructions that are
  // not a string are written as canonical JSON.
  const std::string instructions_text = instructions ? text_or_canonical(*instructions) : std::string("null");

  DecisionRow row;
  auto append = [&](const std::string& piece) -> std::optional<Error> {
    auto ids = encoder.encode(piece);
    if (!ids) return std::move(ids.error());
    row.input_ids.insert(row.input_ids.end(), ids->begin(), ids->end());
    return std::nullopt;
  };
  // A position is the row's last token so far; a row without tokens (only
  // an encoder that returns nothing for text can give one) has none.
  auto last_position = [&]() -> std::expected<std::size_t, Error> {
    if (row.input_ids.empty()) return question_error(id, "the prompt encodes to no tokens");
    return row.input_ids.size() - 1;
  };

  std::string header = "Context:\n";
  // Each caller text is blanked on its own before it joins the header, so the layout's fixed words
  // are not touched by sanitize.
  header += layout::blank_out(payload(state), sanitize);
  header += "\n\nTask type: ";
  header += wire_word(question.type);
  header += "\nQuestion:\n";
  header += layout::blank_out(instructions_text, sanitize);
  header += "\nOptions:";
  if (auto e = append(header)) return std::unexpected(std::move(*e));

  row.cand_pos.reserve(opts->size());
  // Each option is encoded separately, so that its last token is exactly the end of its block.
  // With a 40-token header and blocks of 12 and 10 tokens, cand_pos is 51 and 61; a 15-token
  // closing text then makes 77 tokens and query_pos 76.
  for (const auto& option : *opts) {
    Object object;
    object.insert_or_assign("key", Value(option.label));
    object.insert_or_assign("description", option.description);
    std::string piece = "\n<option>\n";
    // Blanking runs on the dumped JSON, so it covers label and description together, in their
    // escaped form.
    piece += layout::blank_out(pyjson::dumps_canonical(Value(std::move(object))), sanitize);
    piece += "\n</option>";
    if (auto e = append(piece)) return std::unexpected(std::move(*e));
    auto pos = last_position();
    if (!pos) return std::unexpected(std::move(pos.error()));
    row.cand_pos.push_back(*pos);
  }
  if (auto e = append(std::string(kTail))) return std::unexpected(std::move(*e));

  // The length is known only once all pieces are encoded, so the check comes last. A row of
  // exactly max_row_tokens is accepted.
  if (row.input_ids.size() > max_row_tokens)
    return question_error(id, fmt::format("the row is {} tokens; the model's limit is {} and nothing is truncated",
                                          row.input_ids.size(), max_row_tokens));
  auto query = last_position();
  if (!query) return std::unexpected(std::move(query.error()));
  row.query_pos = *query;
  return row;
}

}  // namespace tarnel::decision::endpoint
