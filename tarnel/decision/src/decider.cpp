/*
 * Builds token rows in which the options carry labels and the text stops right after an opening
 * bracket, where a label would follow. encode_context encodes the state into tokens, which encode
 * copies to the front of each row. encode first calls render, which checks the question and turns
 * it into one or more units of question text and option texts, and then makes one row per unit.
 * validate has to hold beforehand, as encode relies on there being enough labels.
 */
#include "tarnel/decision/decider.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kit/json/reader.h"
#include "kit/text/unicode.h"
#include "tarnel/decision/layout.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::decider {

using kit::json::Object;
using kit::json::Value;

namespace {

std::unexpected<Error> question_error(std::string_view id, std::string_view message) {
  return std::unexpected(Error::invalid(question_message(id, message)));
}

// Plain decimal, shortest round trip, no exponent and no fraction for
// integral values: 0, -2, 0.25, 1000000.
std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The buffer fits any finite double in fixed form: the largest has 309 digits, and the tiniest
  // need about 327 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A description or level as text: a string as it stands, anything else as
// JSON with ", " and ": " separators in stored order.
std::string value_text(const Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return pyjson::dumps(v, false);
}

bool null_or_empty(const Value& v) {
  const auto* s = v.if_string();
  return v.is_null() || (s && s->empty());
}

// White space as the level-number pattern knows it.
bool is_pattern_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decimal digits of any script count, not just 0 to 9.
bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Instructions given as a JSON object or list arrive escaped to ASCII; when
// the text is exactly such escaped JSON, the characters are restored.
std::string unescape_json_instructions(const std::string& text) {
  // The cheap tests come first, so ordinary prose is never parsed. The parsed value must then dump
  // back to exactly the same text; JSON with other spacing, such as no blank after a colon, fails
  // that comparison and is left alone.
  if (text.empty() || (text.front() != '{' && text.front() != '[') || text.find("\\u") == std::string::npos)
    return text;
  Value parsed;
  kit::json::Error error;
  if (!kit::json::parse(text, parsed, error)) return text;
  if (pyjson::dumps(parsed, true) != text) return text;
  return pyjson::dumps(parsed, false);
}

}  // namespace

std::optional<Error> DeciderLayout::validate() const {
  const std::size_t n = labels.strings.size();
  if (n != labels.ids.size()) return Error::invalid(fmt::format("labels: {} strings but {} ids", n, labels.ids.size()));
  // encode indexes the label lists by option number, so they must be at least as long as the
  // largest choice or score question that render lets through.
  if (labels.narrow > n || std::max(max_options, max_levels) > n)
    return Error::invalid(fmt::format("labels: {} labels cannot cover narrow={}, max_options={}, max_levels={}", n,
                                      labels.narrow, max_options, max_levels));
  // render applies the same min_options to choices and levels, so it has to fit under both maxima.
  if (min_options < 1 || min_options > max_options || min_options > max_levels)
    return Error::invalid(fmt::format("min_options={} does not fit max_options={} / max_levels={}", min_options,
                                      max_options, max_levels));
  if (!std::isfinite(isolated_row_temperature) || isolated_row_temperature <= 0)
    return Error::invalid(
        fmt::format("isolated_row_temperature must be positive, got {}", plain_decimal(isolated_row_temperature)));
  if (neutralize_none || !independent_rows)
    return Error::invalid("neutralize_none and packed rows (independent_rows=false) are not supported");
  return std::nullopt;
}

// Makes positions in long arrays visible in the text. With min_len 2, ["a", {"b": 1}] becomes
// [{"_index": 0, "value": "a"}, {"_index": 1, "b": 1}]. Shorter arrays get no numbers, but their
// elements are still walked, so a long array nested inside a short one is numbered.
Value annotate_indices(const Value& value, std::uint64_t min_len) {
  if (const auto* array = value.if_array()) {
    kit::json::Array out;
    out.reserve(array->size());
    const bool number = array->size() >= min_len;
    for (std::size_t i = 0; i < array->size(); ++i) {
      Value element = annotate_indices((*array)[i], min_len);
      if (!number) {
        out.push_back(std::move(element));
        continue;
      }
      Object numbered;
      numbered.insert_or_assign("_index", Value(static_cast<std::uint64_t>(i)));
      // Members of an object element are merged beside the number. If one of them is itself called
      // "_index", its value replaces the position.
      if (auto* members = element.if_object()) {
        // An "_index" of the element's own keeps the first place.
        for (auto& [k, v] : *members) numbered.insert_or_assign(k, std::move(v));
      } else {
        numbered.insert_or_assign("value", std::move(element));
      }
      out.emplace_back(std::move(numbered));
    }
    return Value(std::move(out));
  }
  if (const auto* object = value.if_object()) {
    Object out;
    out.reserve(object->size());
    for (const auto& [k, v] : *object) out.insert_or_assign(k, annotate_indices(v, min_len));
    return Value(std::move(out));
  }
  return value;
}

// Removes a leading level number with its colon: "-2: bad" and " 3 : bad" both give "bad". Unless
// both digits and a colon are found, the whole text is returned, leading space included, so "2024
// results" stays as it is. The result is a view into the argument and must not outlive it.
std::string_view strip_level_number(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size()) {
      // next_char moves j, and i follows only on a match, so the first character that does not
      // match is left for the next step.
      std::size_t j = i;
      if (!is_pattern_space(kit::text::next_char(text, j))) break;
      i = j;
    }
  };
  skip_space();
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (!is_decimal_digit(kit::text::next_char(text, j))) break;
    i = j;
    ++digits;
  }
  if (digits == 0) return text;
  skip_space();
  if (i >= text.size() || text[i] != ':') return text;
  ++i;
  skip_space();
  return text.substr(i);
}

// Both branches are the same function. For very negative x, exp(-x) would overflow and give minus
// infinity; at x = -1000 the second form gives -1000 instead.
double log_sigmoid(double x) {
  if (x > -30) return -std::log1p(std::exp(-x));
  return x - std::log1p(std::exp(x));
}

// A string state is used as it stands, anything else is numbered by annotate_indices and dumped as
// JSON. The "Context:" heading is part of the encoded text, so it counts towards max_ctx_tokens
// and full_len.
std::expected<ContextTokens, Error> DeciderLayout::encode_context(const TokenEncoder& encoder,
                                                                  const Value& state) const {
  std::string text = "Context:\n";
  if (const auto* s = state.if_string())
    text += layout::blank_out(*s, sanitize);
  else
    text += layout::blank_out(pyjson::dumps(annotate_indices(state, index_arrays_min_len), false), sanitize);
  auto ids = encoder.encode(text);
  if (!ids) return std::unexpected(std::move(ids.error()));
  ContextTokens out;
  out.full_len = ids->size();
  out.truncated = out.full_len > max_ctx_tokens;
  // The cut drops tokens from the end, so the heading and the start of the state survive. full_len
  // keeps the length before the cut.
  if (out.truncated) ids->resize(static_cast<std::size_t>(max_ctx_tokens));
  out.token_ids = std::move(*ids);
  return out;
}

std::expected<RenderedUnits, Error> DeciderLayout::render(std::string_view id, const Question& question) const {
  // Unescaping comes before cleaning, so that sanitize texts are compared with the restored
  // characters rather than with their escaped form.
  const std::string instructions = unescape_json_instructions(question.instructions);
  if (instructions.empty()) return question_error(id, "empty 'instructions'; add the text the model should answer");

  const std::size_t n = question.option_count();
  const bool score = question.type == QuestionType::score;
  const std::uint64_t limit = score ? max_levels : max_options;
  // Too many options have an error kind of their own that carries the count and the limit; too few
  // are reported as an ordinary question error.
  if (n > limit) return std::unexpected(Error::too_many_options(std::string(id), n, limit));
  if (n < min_options)
    return question_error(
        id, fmt::format("the model needs {}..{} {}, got {}", min_options, limit, score ? "levels" : "options", n));

  auto clean = [&](std::string_view text) { return layout::blank_out(text, sanitize); };
  const std::string question_text = clean(instructions);
  RenderedUnits out;
  switch (question.type) {
    case QuestionType::choice: {
      DeciderUnit& unit = out.units.emplace_back();
      unit.question_text = question_text;
      // Label and description are joined before cleaning, so a sanitize text that only arises
      // across the ": " between them is blanked as well.
      for (const auto& [label, description] : std::get<ChoiceCriteria>(question.criteria).options)
        unit.option_texts.push_back(null_or_empty(description) ? clean(label)
                                                               : clean(label + ": " + value_text(description)));
      break;
    }
    case QuestionType::score: {
      const auto& levels = std::get<ScoreCriteria>(question.criteria).levels;
      // Here all levels compete in a single row, each shown with its index, such as "0: bad".
      if (!isolated_levels) {
        DeciderUnit& unit = out.units.emplace_back();
        unit.question_text = question_text;
        for (std::size_t i = 0; i < levels.size(); ++i)
          unit.option_texts.push_back(fmt::format("{}: {}", i, clean(value_text(levels[i]))));
        break;
      }
      // In isolated mode each level becomes its own yes/no question, so 5 levels give 5 units and
      // later 5 rows. The level's own number is stripped, since the row shows one level without
      // its neighbours.
      out.isolated = true;
      for (const auto& level : levels) {
        const std::string level_text = value_text(level);
        out.units.push_back({question_text + "\nProposed answer: " + clean(strip_level_number(level_text)) +
                                 "\nDoes the proposed answer fit?",
                             {"no", "yes"}});
      }
      break;
    }
    case QuestionType::noul: {
      const auto& noul = std::get<NoulCriteria>(question.criteria);
      auto option = [&](std::string word, const std::optional<Value>& description) {
        if (description && !null_or_empty(*description)) word += ": " + clean(value_text(*description));
        return word;
      };
      // "no" comes before "yes", matching the false, true order in which the answer reads noul
      // probabilities.
      out.units.push_back(
          {question_text, {option("no", noul.false_description), option("yes", noul.true_description)}});
      break;
    }
  }
  return out;
}

// Rows are not checked against a length limit here; only the context was cut. In isolated mode
// option_count is still the number of levels, while each row shows two options.
std::expected<DeciderRows, Error> DeciderLayout::encode(const TokenEncoder& encoder,
                                                        std::span<const TokenId> context_ids, std::string_view id,
                                                        const Question& question) const {
  auto rendered = render(id, question);
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  DeciderRows out;
  out.option_count = question.option_count();
  out.isolated = rendered->isolated;
  const std::size_t label_count = std::min(labels.strings.size(), labels.ids.size());
  for (const auto& unit : rendered->units) {
    const std::size_t k = unit.option_texts.size();
    // Validation makes the labels cover every option count but the two
    // answers of an isolated level, which a one-label model cannot show.
    if (k > label_count)
      return question_error(id, fmt::format("the model has {} labels for {} options", label_count, k));
    // Each row starts with its own copy of the context. The reference is taken anew for each unit,
    // because growing out.rows may move earlier rows.
    TokenIds& row = out.rows.emplace_back(context_ids.begin(), context_ids.end());
    auto append = [&](const std::string& piece) -> std::optional<Error> {
      auto ids = encoder.encode(piece);
      if (!ids) return std::move(ids.error());
      row.insert(row.end(), ids->begin(), ids->end());
      return std::nullopt;
    };
    std::string text = "\n\nQuestion: " + unit.question_text + "\nOptions:";
    // Up to labels.narrow options, the labels are written as text and the rest of the row is
    // encoded in one call. If the first label were A, the first option would read "(A) ..." on its
    // own line.
    if (k <= labels.narrow) {
      for (std::size_t i = 0; i < k; ++i) text += "\n(" + labels.strings[i] + ") " + unit.option_texts[i];
      text += "\nAnswer: (";
      if (auto e = append(text)) return std::unexpected(std::move(*e));
      continue;
    }
    if (auto e = append(text)) return std::unexpected(std::move(*e));
    // Beyond the narrow range the label goes in as a configured id between separately encoded
    // pieces, so the tokenizer cannot split it or merge it with its neighbours. The open ids stand
    // before it, and the next piece starts with the closing bracket.
    for (std::size_t i = 0; i < k; ++i) {
      row.insert(row.end(), labels.open_ids.begin(), labels.open_ids.end());
      row.push_back(labels.ids[i]);
      if (auto e = append(") " + unit.option_texts[i])) return std::unexpected(std::move(*e));
    }
    if (auto e = append("\nAnswer: (")) return std::unexpected(std::move(*e));
  }
  return out;
}

}  // namespace tarnel::decision::decider
