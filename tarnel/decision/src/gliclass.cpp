/*
 * Writes a question and its state as one token row in which each option follows a label marker.
 * Call::make picks the label texts and the prompt, text joins them with the state last, and encode
 * cuts the ids to max_len and finds the markers by their token id. The row carries the mode, which
 * option_logits needs to read the label logits. The state must already have gone through
 * state_text, since text adds it as it stands.
 */
#include "tarnel/decision/gliclass.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "tarnel/decision/layout.h"
#include "tarnel/decision/pyjson.h"

namespace tarnel::decision::gliclass {

using kit::json::Value;

namespace {

// A noul answer description that counts: present, not null, not empty.
std::optional<std::string> description_text(const std::optional<Value>& v) {
  if (!v || v->is_null()) return std::nullopt;
  if (const auto* s = v->if_string()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  return pyjson::dumps(*v, false);
}

}  // namespace

std::vector<float> option_logits(Mode mode, std::span<const float> label_logits) {
  if (mode != Mode::single) return {label_logits.begin(), label_logits.end()};
  if (label_logits.empty()) return {};
  // The single label stands for true and false gets a fixed 0, so a softmax over the two equals
  // the sigmoid of the logit: 2 gives {0, 2}, about 0.88 for true.
  return {0.0f, label_logits[0]};
}

Call Call::make(const Question& question) {
  if (question.type != QuestionType::noul) return {question.render_options(), question.instructions, Mode::options};
  const auto& noul = std::get<NoulCriteria>(question.criteria);
  auto no = description_text(noul.false_description);
  auto yes = description_text(noul.true_description);
  // False comes first, as in option_logits. If only one description counts, it is dropped and the
  // instructions become the sole label.
  if (no && yes) return {{std::move(*no), std::move(*yes)}, question.instructions, Mode::pair};
  return {{question.instructions}, std::string(), Mode::single};
}

std::string GliclassLayout::clean(std::string_view text) const {
  std::string out = layout::blank_out(text, sanitize);
  const std::string markers[] = {special_tokens.label_text, special_tokens.text_sep_text};
  return layout::blank_out(out, markers);
}

std::string GliclassLayout::state_text(const Value& state) const { return clean(layout::serialize_state(state)); }

std::string GliclassLayout::text(std::string_view state_text, const Call& call) const {
  std::string out;
  for (const auto& label : call.label_texts) {
    out += special_tokens.label_text;
    out += clean(label);
  }
  out += special_tokens.text_sep_text;
  out += clean(call.prompt);
  out += state_text;
  return out;
}

std::expected<GliclassRow, Error> GliclassLayout::encode(const TokenEncoder& encoder, std::string_view state_text,
                                                         const Question& question) const {
  const Call call = Call::make(question);
  auto ids = encoder.encode(text(state_text, call));
  if (!ids) return std::unexpected(std::move(ids.error()));

  // cls and sep take two places: with max_len 512 and 600 ids, 510 stay. The cut is at the end, so
  // the state is lost before the labels.
  const std::size_t room =
      max_len >= 2 ? static_cast<std::size_t>(std::min<std::uint64_t>(max_len - 2, ids->size())) : 0;
  GliclassRow row;
  row.mode = call.mode;
  row.state_truncated = !state_text.empty() && ids->size() > room;
  row.input_ids.reserve(room + 2);
  row.input_ids.push_back(special_tokens.cls);
  row.input_ids.insert(row.input_ids.end(), ids->begin(), ids->begin() + room);
  row.input_ids.push_back(special_tokens.sep);
  for (std::size_t i = 0; i < row.input_ids.size(); ++i)
    if (row.input_ids[i] == special_tokens.label) row.label_pos.push_back(i);

  const std::size_t labels = call.label_texts.size();
  // Prompt and state are cleaned apart and joined without a gap, so a marker can still form across
  // the seam.
  if (row.label_pos.size() > labels)
    return std::unexpected(Error::invalid(fmt::format(
        "the instructions and state together form the model's {} marker; rephrase them", special_tokens.label_text)));
  // The cut reached the labels, so some options have no marker left.
  if (row.label_pos.size() < labels)
    return std::unexpected(Error::too_many_options("", question.option_count(), max_len));
  return row;
}

}  // namespace tarnel::decision::gliclass
