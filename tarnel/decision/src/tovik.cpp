/*
 * Builds the token rows for one model layout, working with token ids for its markers and encoded
 * text for everything between them. encode_state renders a state once and cuts it to its limit;
 * its ids can then be passed to encode for several questions. encode takes option texts from
 * render_question, adds them after the state and instructions, and records where the model's
 * answers are to be read. State, instructions and options pass through clean before they are
 * encoded, while the markers are inserted directly as ids.
 */
#include "tarnel/decision/tovik.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kit/text/unicode.h"
#include "tarnel/decision/layout.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::tovik {

using kit::json::Value;

namespace {

constexpr std::string_view kChoiceCriteria =
    R"(this model takes choice criteria as an object of label -> description; write a list of labels as {"label": null, ...})";
constexpr std::string_view kBrokenBar = "\xC2\xA6";  // U+00A6

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void append_number(std::string& out, const kit::json::Number& n) {
  char buf[24];
  switch (n.kind()) {
    case kit::json::Number::Kind::unsigned_int:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, n.u64()).ptr);
      return;
    case kit::json::Number::Kind::signed_int:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, n.i64()).ptr);
      return;
    case kit::json::Number::Kind::floating:
      pyjson::append_float_repr(out, 16, n.f64());
      return;
  }
}

}  // namespace

// The bounds checked here are what later steps count on: min_options of at least 1 rules out rows
// without options, and a positive max_state_tokens leaves room for the state marker.
std::optional<Error> TovikLayout::validate() const {
  if (max_state_tokens == 0 || max_row_tokens == 0)
    return Error::invalid(
        fmt::format("max_state_tokens={} and max_row_tokens={} must be positive", max_state_tokens, max_row_tokens));
  if (min_options < 1 || min_options > max_options)
    return Error::invalid(fmt::format("min_options={} does not fit max_options={}", min_options, max_options));
  return std::nullopt;
}

// Rewrites text that looks like a marker, so <|state|> becomes <¦state¦>. The name must be one or
// more letters, digits or underscores, so <||> and <|a b|> stay as they are.
std::string escape_delimiters(std::string_view text) {
  if (text.find("<|") == std::string_view::npos) return std::string(text);
  std::string out;
  // A replaced marker grows by two bytes, as each bar goes from one byte to two, so the reserve
  // covers four of them before the string must grow.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "<|") == 0) {
      std::size_t j = i + 2;
      while (j < text.size() && is_name_char(text[j])) ++j;
      // j may equal text.size() here, which compare accepts as a start position; it then finds no
      // match.
      if (j > i + 2 && text.compare(j, 2, "|>") == 0) {
        out += '<';
        out += kBrokenBar;
        out.append(text, i + 2, j - i - 2);
        out += kBrokenBar;
        out += '>';
        i = j + 2;
        continue;
      }
    }
    // Moves on by one byte when nothing matched, so a marker that starts inside a failed candidate
    // is still found: in <|<|x|> the second one is replaced.
    out += text[i++];
  }
  return out;
}

std::string TovikLayout::clean(std::string_view text) const {
  // Escaping runs last, so a marker that forms only once blank_out has changed the text is caught
  // too.
  return escape_delimiters(layout::blank_out(text, sanitize));
}

// Renders a value as indented plain text, two spaces per depth. {"a": [1, 2]} gives the line "a:"
// and below it "  - 1" and "  - 2". Strings go in unquoted and their own line breaks are not
// indented, and null gives an empty text, so the result cannot be parsed back reliably.
std::string render_value(const Value& value, std::size_t depth) {
  const std::string indent(2 * depth, ' ');
  switch (value.kind()) {
    case Value::Kind::null:
      return {};
    case Value::Kind::boolean:
      return value.as_bool() ? "True" : "False";
    case Value::Kind::number: {
      std::string out;
      append_number(out, value.as_number());
      return out;
    }
    case Value::Kind::string:
      return value.as_string();
    case Value::Kind::array: {
      std::string out;
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += '\n';
        first = false;
        out += indent;
        out += "- ";
        // The nested text indents its first line as well, which would push it away from the dash,
        // so that indent is trimmed. [{"x": 1, "y": 2}] gives "- x: 1" and then "  y: 2", with the
        // keys aligned. Leading white space of a string element is lost in the same way.
        out += kit::text::trim_start(render_value(element, depth + 1));
      }
      return out;
    }
    case Value::Kind::object: {
      std::string out;
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += '\n';
        first = false;
        out += indent;
        out += key;
        // Containers start on a line of their own, one level deeper; scalars follow on the same
        // line at depth 0.
        if (member.is_object() || member.is_array()) {
          out += ":\n";
          out += render_value(member, depth + 1);
        } else {
          out += ": ";
          out += render_value(member, 0);
        }
      }
      return out;
    }
  }
  return {};
}

// A null pointer, a JSON null and an empty string all leave the bare label. Values such as false
// still count as a description and give "label: False".
std::string option_text(std::string_view label, const Value* description) {
  const auto* s = description ? description->if_string() : nullptr;
  if (!description || description->is_null() || (s && s->empty())) return std::string(label);
  return std::string(label) + ": " + render_value(*description, 0);
}

std::expected<TovikState, Error> TovikLayout::encode_state(const TokenEncoder& encoder, const Value& state) const {
  auto ids = encoder.encode(clean(render_value(state, 0)));
  if (!ids) return std::unexpected(std::move(ids.error()));
  // max_state_tokens counts the marker; validate() makes it at least 1.
  const std::size_t room =
      max_state_tokens > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(max_state_tokens - 1, ids->size())) : 0;
  TovikState out;
  // total counts the tokens before the cut and without the marker. With a limit of 4 and 10
  // tokens, room is 3, the result holds the marker and the first 3 tokens, total is 10 and
  // truncated is true.
  out.total = ids->size();
  out.truncated = room < ids->size();
  out.ids.reserve(room + 1);
  out.ids.push_back(special_tokens.state);
  out.ids.insert(out.ids.end(), ids->begin(), ids->begin() + room);
  return out;
}

std::expected<RenderedQuestion, Error> TovikLayout::render_question(std::string_view id,
                                                                    const Question& question) const {
  RenderedQuestion out;
  switch (question.type) {
    case QuestionType::choice: {
      // Looks at the raw definition because parsing turns a list of labels into the same options
      // as an object with null descriptions, and this model refuses the list form.
      const Value* criteria = question.definition.find("criteria");
      if (!criteria || !criteria->is_object())
        return std::unexpected(Error::invalid(question_message(id, kChoiceCriteria)));
      for (const auto& [label, description] : std::get<ChoiceCriteria>(question.criteria).options)
        out.options.push_back(option_text(label, &description));
      break;
    }
    case QuestionType::score:
      for (const auto& level : std::get<ScoreCriteria>(question.criteria).levels)
        out.options.push_back(render_value(level, 0));
      break;
    case QuestionType::noul: {
      const Value* criteria = question.definition.find("criteria");
      if (criteria && !criteria->is_null()) {
        // The negative option comes first, so index 0 stands for false and index 1 for true. A
        // description that is not found leaves the bare word.
        out.options.push_back(option_text("no", criteria->find("false")));
        out.options.push_back(option_text("yes", criteria->find("true")));
      } else {
        out.options = {"no", "yes"};
      }
      break;
    }
  }
  const std::size_t n = out.options.size();
  if (n > max_options) return std::unexpected(Error::too_many_options(std::string(id), n, max_options));
  if (n < min_options)
    return std::unexpected(Error::invalid(
        question_message(id, fmt::format("the model needs {}..{} options, got {}", min_options, max_options, n))));
  // Rendered again from the definition, not taken from question.instructions, because non-string
  // instructions are JSON there and indented text here.
  const Value* instructions = question.definition.find("instructions");
  out.instructions = instructions ? render_value(*instructions, 0) : std::string();
  return out;
}

// The row is the state ids, the question marker, the instructions, each option between its open
// and close markers, and the decide marker. The state marker is not added here, so state_ids must
// already start with it, as those from encode_state do.
std::expected<TovikRow, Error> TovikLayout::encode(const TokenEncoder& encoder, std::span<const TokenId> state_ids,
                                                   std::string_view id, const Question& question) const {
  auto rendered = render_question(id, question);
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  TovikRow row;
  row.input_ids.assign(state_ids.begin(), state_ids.end());
  row.input_ids.push_back(special_tokens.question);
  auto instructions = encoder.encode(clean(rendered->instructions));
  if (!instructions) return std::unexpected(std::move(instructions.error()));
  row.input_ids.insert(row.input_ids.end(), instructions->begin(), instructions->end());
  row.opt_pos.reserve(rendered->options.size());
  for (const auto& option : rendered->options) {
    row.input_ids.push_back(special_tokens.option_open);
    auto ids = encoder.encode(clean(option));
    if (!ids) return std::unexpected(std::move(ids.error()));
    row.input_ids.insert(row.input_ids.end(), ids->begin(), ids->end());
    // Taken before the push, so the position is that of the closing marker. With 5 state ids, 3
    // instruction tokens and a first option of 2 tokens, the question marker is at 5, the option
    // opens at 9 and opt_pos is 12.
    row.opt_pos.push_back(row.input_ids.size());
    row.input_ids.push_back(special_tokens.option_close);
  }
  row.input_ids.push_back(special_tokens.decide);
  row.decide_pos = row.input_ids.size() - 1;
  // A row that is too long is refused, not cut, since dropping tokens would invalidate the
  // recorded positions. Checking at the end lets the message give the full length.
  if (row.input_ids.size() > max_row_tokens)
    return std::unexpected(Error::invalid(
        question_message(id, fmt::format("the row is {} tokens ({} of them the state); the model's limit is {}",
                                         row.input_ids.size(), state_ids.size(), max_row_tokens))));
  return row;
}

}  // namespace tarnel::decision::tovik
