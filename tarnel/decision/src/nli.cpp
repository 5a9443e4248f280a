/*
 * Turns a question into hypotheses, one sentence per option, and pairs each with the state as cls,
 * state, sep, hypothesis, sep. validate tries the templates before any question comes; hypotheses
 * then fills them in, and encode builds the rows from state ids that encode_state made once. The
 * rows keep the order of the options: labels as stored, levels from 0, false before true. A yes or
 * no question without two descriptions has just one row, and the single flag tells the reader of
 * the scores so.
 */
#include "tarnel/decision/nli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kit/text/unicode.h"
#include "tarnel/decision/layout.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::nli {

using kit::json::Value;

namespace {

bool is_name_char(char32_t c) { return c == '_' || kit::text::is_alphanumeric(c); }

// A description as text: a string as it stands, null empty, anything else
// as JSON with ", " and ": " separators in stored order.
std::string description_text(const Value& v) {
  if (v.is_null()) return {};
  if (const auto* s = v.if_string()) return *s;
  return pyjson::dumps(v, false);
}

// A noul description that counts: present, not null, not the empty string.
std::optional<std::string> noul_text(const std::optional<Value>& v) {
  if (!v || v->is_null()) return std::nullopt;
  std::string text = description_text(*v);
  // Only an empty string is dropped; an empty list or object still counts and is written as JSON.
  if (v->is_string() && text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Replaces each {name} by its field in one pass from the left. Braces that do not enclose a plain
// name stay as text, while a well-formed name that is not in fields is an error. With label set to
// x, "{{label}}" becomes "{x}": the first brace is kept as text, reading resumes right after it,
// and the last brace is copied with the rest.
std::expected<std::string, Error> render_template(std::string_view text, std::span<const Field> fields) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t brace = text.find('{', i);
    if (brace == std::string_view::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, brace - i);
    std::size_t j = brace + 1;
    while (j < text.size()) {
      std::size_t k = j;
      // next_char moves k past one whole character, and j follows only when that character belongs
      // to a name. So j ends on the first character after the name, even with names beyond ASCII.
      if (!is_name_char(kit::text::next_char(text, k))) break;
      j = k;
    }
    if (j > brace + 1 && j < text.size() && text[j] == '}') {
      const std::string_view name = text.substr(brace + 1, j - brace - 1);
      const auto field = std::ranges::find(fields, name, &Field::first);
      if (field == fields.end())
        return std::unexpected(
            Error::invalid(fmt::format("template {} uses unknown field {{{}}}", quoted_text(text), name)));
      // The value goes straight to the output and is not scanned again, so a "{label}" written
      // inside the instructions stays as it is.
      out += field->second;
      i = j + 1;
      continue;
    }
    // Not a field: the brace is text, and what follows it is read again.
    out += '{';
    i = brace + 1;
  }
  return out;
}

// Renders every template once with empty values, so that a wrong field name shows up here and not
// at the first question. The names listed must match those that hypotheses passes for the same
// template; a {level} in a choice template, for example, is refused.
std::optional<Error> NliLayout::validate() const {
  const std::array<Field, 4> choice{{{"instructions", ""}, {"label", ""}, {"description", ""}, {"option", ""}}};
  const std::array<Field, 3> score{{{"instructions", ""}, {"level", ""}, {"description", ""}}};
  const std::array<Field, 2> pair{{{"instructions", ""}, {"description", ""}}};
  const std::array<Field, 1> single{{{"instructions", ""}}};
  for (const auto& [text, fields] : {std::pair{&templates.choice.with_description, std::span<const Field>(choice)},
                                     std::pair{&templates.choice.without_description, std::span<const Field>(choice)},
                                     std::pair{&templates.score, std::span<const Field>(score)},
                                     std::pair{&templates.noul_pair, std::span<const Field>(pair)},
                                     std::pair{&templates.noul_single, std::span<const Field>(single)}}) {
    auto rendered = render_template(*text, fields);
    if (!rendered) return std::move(rendered.error());
  }
  // The two classes are read from different columns of the model's output; with one shared column
  // they could not be told apart.
  if (classes.entailment == classes.not_entailment)
    return Error::invalid("classes: entailment and not_entailment share a column");
  return std::nullopt;
}

std::string NliLayout::state_text(const Value& state) const {
  return layout::blank_out(layout::serialize_state(state), sanitize);
}

std::expected<TokenIds, Error> NliLayout::encode_state(const TokenEncoder& encoder, const Value& state) const {
  return encoder.encode(state_text(state));
}

std::expected<Hypotheses, Error> NliLayout::hypotheses(const Question& question) const {
  // Cleans the question's own texts before they enter a template. The template text itself is not
  // cleaned, so it may hold texts from the sanitize list.
  auto clean = [&](std::string_view text) { return layout::blank_out(text, sanitize); };
  const std::string instructions = clean(question.instructions);
  Hypotheses out;
  auto add = [&](const std::string& text, std::span<const Field> fields) -> std::optional<Error> {
    auto rendered = render_template(text, fields);
    if (!rendered) return std::move(rendered.error());
    out.texts.push_back(std::move(*rendered));
    return std::nullopt;
  };
  switch (question.type) {
    case QuestionType::choice:
      for (const auto& [raw_label, raw_description] : std::get<ChoiceCriteria>(question.criteria).options) {
        const std::string label = clean(raw_label);
        const std::string description = clean(description_text(raw_description));
        std::optional<Error> e;
        // Tested after cleaning, but cleaning puts a blank in place of what it removes: a
        // description made up of one listed text becomes " " and still takes this branch. Null and
        // the empty string take the other.
        if (!description.empty()) {
          const std::string option = label + ": " + description;
          const Field fields[] = {
              {"instructions", instructions}, {"label", label}, {"description", description}, {"option", option}};
          e = add(templates.choice.with_description, fields);
        } else {
          const Field fields[] = {
              {"instructions", instructions}, {"label", label}, {"description", ""}, {"option", label}};
          e = add(templates.choice.without_description, fields);
        }
        if (e) return std::unexpected(std::move(*e));
      }
      break;
    case QuestionType::score: {
      const auto& levels = std::get<ScoreCriteria>(question.criteria).levels;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        // Levels are numbered from 0 by their place in the list, so reordering them changes the
        // hypotheses.
        const std::string level = std::to_string(i);
        const std::string description = clean(description_text(levels[i]));
        const Field fields[] = {{"instructions", instructions}, {"level", level}, {"description", description}};
        if (auto e = add(templates.score, fields)) return std::unexpected(std::move(*e));
      }
      break;
    }
    case QuestionType::noul: {
      const auto& noul = std::get<NoulCriteria>(question.criteria);
      const auto no = noul_text(noul.false_description);
      const auto yes = noul_text(noul.true_description);
      // One description alone is ignored, since a pair needs both sides to compare. The
      // instructions then form the only hypothesis.
      if (no && yes) {
        for (const auto* text : {&*no, &*yes}) {
          const std::string description = clean(*text);
          const Field fields[] = {{"instructions", instructions}, {"description", description}};
          if (auto e = add(templates.noul_pair, fields)) return std::unexpected(std::move(*e));
        }
      } else {
        const Field fields[] = {{"instructions", instructions}};
        if (auto e = add(templates.noul_single, fields)) return std::unexpected(std::move(*e));
        out.single = true;
      }
      break;
    }
  }
  return out;
}

std::expected<NliPairs, Error> NliLayout::encode(const TokenEncoder& encoder, std::span<const TokenId> state_ids,
                                                 std::string_view id, const Question& question) const {
  auto hyps = hypotheses(question);
  if (!hyps) return std::unexpected(std::move(hyps.error()));
  NliPairs out;
  out.single = hyps->single;
  out.rows.reserve(hyps->texts.size());
  for (const auto& text : hyps->texts) {
    auto hypothesis = encoder.encode(text);
    if (!hypothesis) return std::unexpected(std::move(hypothesis.error()));
    const std::uint64_t needed = hypothesis->size() + 3;  // cls and two seps
    // Compared first because the values are unsigned. With max_len 512 and a hypothesis of 20 ids,
    // 23 places are taken and 489 remain for the state.
    const std::uint64_t room = max_len >= needed ? max_len - needed : 0;
    // No room is acceptable only when there is no state to place. The hypothesis is never cut, as
    // a shortened one would say something else. The id goes into the message here because
    // for_question leaves errors of this kind unchanged.
    if (max_len < needed || (room == 0 && !state_ids.empty()))
      return std::unexpected(Error::invalid(question_message(
          id, fmt::format("its hypothesis is {} tokens and leaves no room for the state (the model reads {} tokens "
                          "per state and hypothesis); shorten the instructions or options",
                          hypothesis->size(), max_len))));
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, state_ids.size()));
    // Hypotheses differ in length, so one row may hold the whole state while another cuts its end;
    // a single cut row sets the flag for the question.
    out.state_truncated = out.state_truncated || kept < state_ids.size();
    TokenIds& row = out.rows.emplace_back();
    row.reserve(kept + needed);
    row.push_back(special_tokens.cls);
    row.insert(row.end(), state_ids.begin(), state_ids.begin() + kept);
    row.push_back(special_tokens.sep);
    row.insert(row.end(), hypothesis->begin(), hypothesis->end());
    row.push_back(special_tokens.sep);
  }
  return out;
}

}  // namespace tarnel::decision::nli
