/*
 * Builds rows for a model that reads one text per question: instructions and state, a separator,
 * then the options, each led by a mask. encode_state prepares the state text once, and encode
 * combines it with a question, cuts the state if the row is too long and finds the masks in the
 * resulting token ids. A noul question without descriptions gets a second row with no state, whose
 * logits option_logits uses to correct the first. VonState is shared between questions and is
 * modified by encode, which stores token ends in it when first needed.
 */
#include "tarnel/decision/von.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "kit/text/unicode.h"
#include "tarnel/decision/layout.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::von {

using kit::json::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Python's str.isprintable for one character: everything but the other
// and separator categories, the plain space excepted.
bool is_printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0x7F with two
// digits gives 7f, and U+200B with four gives 200b.
void append_hex(std::string& out, std::string_view prefix, char32_t c, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

void append_str_repr(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Python prefers single quotes and switches to double ones when the text has a single quote and
  // no double one. With both present it stays with single quotes and escapes those inside, so just
  // the chosen quote needs a backslash below.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = kit::text::next_char(s, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      // Control characters are handled before the printable test, which therefore serves just
      // characters from 0x80 up. A no-break space is a separator, hence not printable, and comes
      // out as \xa0, while é is copied.
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x80 || is_printable(c)) {
      out.append(s, start, i - start);
    } else if (c < 0x100) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x10000) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  }
  out.push_back(quote);
}

// Writes Python's repr, so strings are quoted at any depth and the constants are None, True and
// False. The JSON writer in pyjson uses double quotes and null, true and false instead, so the two
// are not interchangeable.
void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out += "None";
      return;
    case Value::Kind::boolean:
      out += v.as_bool() ? "True" : "False";
      return;
    case Value::Kind::number: {
      const auto& n = v.as_number();
      char buf[24];
      if (n.is_u64())
        out.append(buf, std::to_chars(buf, buf + sizeof buf, n.u64()).ptr);
      else if (n.is_i64())
        out.append(buf, std::to_chars(buf, buf + sizeof buf, n.i64()).ptr);
      else
        pyjson::append_float_repr(out, 16, n.f64());
      return;
    }
    case Value::Kind::string:
      append_str_repr(out, v.as_string());
      return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_str_repr(out, k);
        out += ": ";
        append_repr(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// A value as text: a string as it stands, anything else as its repr.
std::string text_of(const Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return python_repr(v);
}

// Python's truth value.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return false;
    case Value::Kind::boolean:
      return v.as_bool();
    case Value::Kind::number: {
      const auto& n = v.as_number();
      if (n.is_u64()) return n.u64() != 0;
      if (n.is_i64()) return n.i64() != 0;
      return n.f64() != 0;  // NaN is true, as in Python
    }
    case Value::Kind::string:
      return !v.as_string().empty();
    case Value::Kind::array:
      return !v.as_array().empty();
    case Value::Kind::object:
      return !v.as_object().empty();
  }
  return false;
}

bool present(const Value* v) { return v && truthy(*v); }

// For the error message in validate, which shows the configured order beside the expected one.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string python_repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

// An object at the top becomes one "key: value" line per member, with strings unquoted and nested
// values as their repr: {"a": "x", "b": [1, null]} gives "a: x" and "b: [1, None]". A string is
// used unchanged and anything else is a single repr.
std::string state_text(const Value& state) {
  if (const auto* s = state.if_string()) return *s;
  const auto* object = state.if_object();
  if (!object) return python_repr(state);
  std::string out;
  bool first = true;
  for (const auto& [key, value] : *object) {
    if (!first) out += '\n';
    first = false;
    out += key;
    out += ": ";
    out += text_of(value);
  }
  return out;
}

// Describes a score level. For an object the text comes from "what" and "examples", other members
// being ignored: {"what": "mild", "examples": ["a", "b"]} gives "mild Examples: a, b". If neither
// adds anything, the result is empty.
std::string level_description(const Value& level) {
  const auto* object = level.if_object();
  if (!object) return std::string(kit::text::trim(text_of(level)));
  const Value* what = object->find("what");
  std::string out = what ? text_of(*what) : std::string();
  std::vector<std::string> items;
  if (const Value* examples = object->find("examples")) {
    // Follows what iterating gives in Python: a string yields its characters, so "ab" becomes "a,
    // b", and an object yields its keys. A value that cannot be iterated is one item if it is true
    // and is skipped if it is null, false or zero.
    if (const auto* s = examples->if_string()) {
      for (std::size_t i = 0; i < s->size();) {
        const std::size_t start = i;
        kit::text::next_char(*s, i);
        items.emplace_back(*s, start, i - start);
      }
    } else if (const auto* array = examples->if_array()) {
      for (const auto& e : *array) items.push_back(text_of(e));
    } else if (const auto* keys = examples->if_object()) {
      for (const auto& [k, e] : *keys) items.push_back(k);
    } else if (truthy(*examples)) {
      items.push_back(text_of(*examples));
    }
  }
  if (!items.empty()) {
    out += " Examples: ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += items[i];
    }
  }
  // The trim also removes the space before "Examples:" when there is no "what" text.
  return std::string(kit::text::trim(out));
}

// Rejects settings that encode and option_logits could not work with. An empty mask_text would
// leave nothing in the row to mark an option.
std::optional<Error> VonLayout::validate() const {
  if (special_tokens.mask_text.empty() || special_tokens.sep_text.empty())
    return Error::invalid("special_tokens: mask_text and sep_text must not be empty");
  if (max_len <= 7) return Error::invalid(fmt::format("max_len={} is too short", max_len));
  // The order is fixed in code: descriptions puts the true text first, and option_logits reads the
  // first logit as true.
  if (noul.row_order != std::vector<std::string>{"true", "false"})
    return Error::invalid(fmt::format("noul.row_order {} is not supported (expected {})", quoted_list(noul.row_order),
                                      quoted_list({"true", "false"})));
  // These values enter the logit correction, where a NaN or infinity would carry over into the
  // result.
  if (!std::isfinite(noul.zero_shot_prior.a) || !std::isfinite(noul.zero_shot_prior.b))
    return Error::invalid("noul.zero_shot_prior must be finite");
  return std::nullopt;
}

std::string VonLayout::clean(std::string_view text) const {
  // The separator and mask texts are blanked before the general list. A mask text left in a state
  // or description would tokenize to one more marker than there are options, and encode would
  // refuse the row.
  const std::string texts[] = {special_tokens.mask_text, special_tokens.sep_text};
  return layout::blank_out(layout::blank_out(text, texts), sanitize);
}

std::expected<VonState, Error> VonLayout::encode_state(const TokenEncoder& encoder, const Value& state) const {
  std::string text = state_text(state);
  // The count describes the state as given, before cleaning, while the stored text is the cleaned
  // one. Token ends are left unset because they are needed only when a row must be cut.
  auto ids = encoder.encode(text);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return VonState{clean(text), ids->size(), std::nullopt};
}

Descriptions VonLayout::descriptions(const Question& question) const {
  Descriptions out;
  switch (question.type) {
    case QuestionType::choice:
      for (const auto& [label, description] : std::get<ChoiceCriteria>(question.criteria).options)
        out.texts.emplace_back(kit::text::trim(truthy(description) ? text_of(description) : label));
      break;
    case QuestionType::score:
      for (const auto& level : std::get<ScoreCriteria>(question.criteria).levels)
        out.texts.push_back(level_description(level));
      break;
    case QuestionType::noul: {
      const auto& criteria = std::get<NoulCriteria>(question.criteria);
      const Value* yes = criteria.true_description ? &*criteria.true_description : nullptr;
      const Value* no = criteria.false_description ? &*criteria.false_description : nullptr;
      // The true text comes first here, the reverse of the final option order, which option_logits
      // restores. Descriptions that are missing or false in Python's sense give way to the
      // layout's defaults, and the question is zero-shot only if both are.
      out.texts.push_back(present(yes) ? text_of(*yes) : noul.default_true);
      out.texts.push_back(present(no) ? text_of(*no) : noul.default_false);
      out.zero_shot = !present(yes) && !present(no);
      break;
    }
  }
  return out;
}

std::expected<VonRows, Error> VonLayout::encode(const CharOffsetEncoder& encoder, VonState& state, std::string_view id,
                                                const Question& question) const {
  Descriptions descs = descriptions(question);
  for (auto& text : descs.texts) text = clean(text);
  const std::string instructions = clean(question.instructions);

  auto row_text = [&](std::string_view s) {
    // Trimming the joined text drops the space after the instructions when the state part is
    // empty, as it is in the prior row.
    std::string text(instructions.empty() ? kit::text::trim(s) : kit::text::trim(instructions + " " + std::string(s)));
    text += ' ';
    text += special_tokens.sep_text;
    text += ' ';
    for (std::size_t i = 0; i < descs.texts.size(); ++i) {
      if (i) text += ' ';
      text += special_tokens.mask_text;
      text += ' ';
      text += kit::text::trim(descs.texts[i]);
    }
    return text;
  };
  auto encode_row = [&](VonRow& row, std::string_view s) -> std::optional<Error> {
    row.text = row_text(s);
    auto ids = encoder.encode(row.text);
    if (!ids) return std::move(ids.error());
    // Cleared first because the cutting loop below fills the same row again. The two extra places
    // are for the cls and sep ids around the text.
    row.input_ids.clear();
    row.input_ids.reserve(ids->size() + 2);
    row.input_ids.push_back(special_tokens.cls);
    row.input_ids.insert(row.input_ids.end(), ids->begin(), ids->end());
    row.input_ids.push_back(special_tokens.sep);
    return std::nullopt;
  };
  // The row of one state part; `ends` gives that part's token ends when the
  // row must be cut.
  auto build = [&](std::string_view s, auto&& ends) -> std::expected<VonRow, Error> {
    VonRow row;
    if (auto e = encode_row(row, s)) return std::unexpected(std::move(*e));
    std::string_view kept = s;
    if (row.input_ids.size() > max_len) {
      auto token_ends = ends();
      if (!token_ends) return std::unexpected(std::move(token_ends.error()));
      const std::vector<std::size_t>& offsets = **token_ends;
      // Signed, because the subtraction below may go past zero.
      auto k = static_cast<std::int64_t>(offsets.size());
      // Encoding the shorter text may not save exactly the tokens dropped, so the length is
      // checked again. With max_len 512, a row of 520 and 300 state tokens, k becomes 292 and the
      // text is kept up to the end of token 292. k falls by at least one each round, so the loop
      // ends; if the row is still too long once k is zero or less, the state is already empty and
      // an error is returned.
      while (row.input_ids.size() > max_len) {
        if (k <= 0)
          return std::unexpected(Error::invalid(question_message(
              id, fmt::format("its instructions and options alone take {} tokens; the model reads at most {}",
                              row.input_ids.size(), max_len))));
        // Drop as many state tokens as the row is too long.
        k -= static_cast<std::int64_t>(row.input_ids.size() - max_len);
        kept = k < 1 ? std::string_view() : kit::text::prefix_chars(s, offsets[static_cast<std::size_t>(k - 1)]);
        if (auto e = encode_row(row, kept)) return std::unexpected(std::move(*e));
      }
    }
    row.state_truncated = kept.size() < s.size();
    // Positions are collected after the last encoding, as an earlier round's would be out of date.
    // Each marker must belong to one option in order, so a different count makes the row unusable.
    for (std::size_t i = 0; i < row.input_ids.size(); ++i)
      if (row.input_ids[i] == special_tokens.mask) row.marker_pos.push_back(i);
    if (row.marker_pos.size() != descs.texts.size())
      return std::unexpected(
          Error::invalid(question_message(id, fmt::format("the text tokenizes to {} option markers for {} options",
                                                          row.marker_pos.size(), descs.texts.size()))));
    return row;
  };

  VonRows out;
  out.zero_shot = descs.zero_shot;
  out.type = question.type;
  // Stores the ends in the caller's state, so later questions about it can reuse them. They refer
  // to the cleaned text, which must not change once they are set. The returned pointer avoids
  // copying the vector.
  auto state_ends = [&]() -> std::expected<const std::vector<std::size_t>*, Error> {
    if (!state.char_ends) {
      auto ends = encoder.char_ends(state.text);
      if (!ends) return std::unexpected(std::move(ends.error()));
      state.char_ends = std::move(*ends);
    }
    return &*state.char_ends;
  };
  auto state_row = build(state.text, state_ends);
  if (!state_row) return std::unexpected(std::move(state_row.error()));
  out.state_truncated = state_row->state_truncated;
  out.rows.push_back(std::move(*state_row));
  if (out.zero_shot) {
    // The prior row has no state to cut.
    static const std::vector<std::size_t> kNone;
    auto no_ends = [&]() -> std::expected<const std::vector<std::size_t>*, Error> { return &kNone; };
    auto prior = build("", no_ends);
    if (!prior) return std::unexpected(std::move(prior.error()));
    out.rows.push_back(std::move(*prior));
  }
  return out;
}

// Turns the logits of the rows from encode, in the same order, into one value per option. Choice
// and score logits pass through unchanged. An empty result means that rows or values were missing.
std::vector<float> VonLayout::option_logits(const VonRows& question,
                                            std::span<const std::vector<float>> row_logits) const {
  if (row_logits.empty()) return {};
  const auto& first = row_logits[0];
  if (question.type != QuestionType::noul) return first;
  if (first.size() < 2) return {};
  const double t = first[0];
  const double f = first[1];
  double shift = 0;
  if (question.zero_shot && row_logits.size() == 2 && row_logits[1].size() >= 2) {
    const auto& prior = row_logits[1];
    // The prior row shows how far the model leans to true with no state to read; this lean, scaled
    // by a and moved by b, is taken off the true logit. With a = 1, b = 0.5, a prior of {2, 1} and
    // a first row of {3, 1}, the shift is 1.5 and the result {1, 1.5}.
    shift = noul.zero_shot_prior.b +
            noul.zero_shot_prior.a * (static_cast<double>(prior[0]) - static_cast<double>(prior[1]));
  }
  // Swaps to false first, then true, the order in which render_options lists them.
  return {static_cast<float>(f), static_cast<float>(t - shift)};
}

}  // namespace tarnel::decision::von
