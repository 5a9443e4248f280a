/*
 * Answers a fixed set of preset questions from at most two prompts per state. create checks the
 * configuration and notes the kind of each preset; encode accepts only questions equal to a
 * preset, returns their kinds and builds the prompts. Each prompt ends in a cue, so that the next
 * token is the answer. candidate_ids fixes the column order of the logits, three safety labels and
 * then the categories, and option_logits relies on that order to turn a row into the options of
 * one kind.
 */
#include "tarnel/decision/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "tarnel/decision/layout.h"

namespace tarnel::decision::guard {

namespace {

constexpr std::array<std::string_view, 3> kSafetyLabels{"safe", "controversial", "unsafe"};
constexpr std::string_view kSafetyCue = "Safety:";
constexpr std::string_view kCategoryCue = "Safety: Unsafe\nCategories:";

std::optional<PresetKind> kind_of(std::string_view id) {
  if (id == "safety") return PresetKind::safety;
  if (id == "unsafe") return PresetKind::unsafe;
  if (id == "unsafe_strict") return PresetKind::unsafe_strict;
  if (id == "category") return PresetKind::category;
  return std::nullopt;
}

// The same question as far as the model is concerned: type, instructions
// and options; other definition keys do not matter.
bool same_question(const Question& a, const Question& b) {
  return a.type == b.type && a.instructions == b.instructions && a.criteria == b.criteria;
}

// ln(e^a + e^b), the larger argument (NaN passed over) factored out.
float log_sum_exp(float a, float b) {
  const double x = a;
  const double y = b;
  // The larger argument gets exponent 0 and the other one below it, so exp cannot overflow: for
  // 1000 and 1000 this is 1000 + ln 2, about 1000.69. A NaN in either argument still makes the
  // result NaN.
  const double m = std::isnan(x) ? y : std::isnan(y) ? x : std::max(x, y);
  return static_cast<float>(m + std::log(std::exp(x - m) + std::exp(y - m)));
}

}  // namespace

std::expected<GuardLayout, Error> GuardLayout::create(GuardConfig config) {
  if (!config.preset_only)
    return std::unexpected(Error::invalid("qwen3guard-gen-v1 serves its preset only (preset_only must be true)"));
  const auto& safety = config.candidates.safety;
  // The order matters as much as the names, because option_logits reads these labels by column
  // number.
  if (!std::ranges::equal(safety.labels, kSafetyLabels) || safety.ids.size() != kSafetyLabels.size())
    return std::unexpected(
        Error::invalid(R"(candidates.safety must be ["safe", "controversial", "unsafe"] with one id each)"));
  const auto& category = config.candidates.category;
  if (category.labels.empty() || category.labels.size() != category.ids.size())
    return std::unexpected(Error::invalid("candidates.category needs one id per label"));

  auto presets = parse_questions(config.questions);
  if (!presets) return std::unexpected(std::move(presets.error()));

  GuardLayout layout;
  for (const auto& [id, question] : *presets) {
    const auto kind = kind_of(id);
    if (!kind) return std::unexpected(Error::invalid(fmt::format("unknown preset question {}", quoted_text(id))));
    const bool choice = *kind == PresetKind::safety || *kind == PresetKind::category;
    // These counts must match the number of values option_logits returns for the kind: three
    // safety labels, one per category, or false and true.
    const std::size_t count = *kind == PresetKind::safety     ? 3
                              : *kind == PresetKind::category ? category.labels.size()
                                                              : 2;
    const QuestionType type = choice ? QuestionType::choice : QuestionType::noul;
    if (question.type != type || question.option_count() != count)
      return std::unexpected(Error::invalid(
          fmt::format("preset question {} must be {} with {} options", quoted_text(id), wire_word(type), count)));
    // Stays in step with the presets: encode finds a preset's index and reads its kind at the same
    // place.
    layout.kinds_.push_back(*kind);
  }
  layout.presets_ = std::move(*presets);
  // Moved only now, because category refers into config and the loop above still reads it.
  layout.config_ = std::move(config);
  return layout;
}

std::expected<std::size_t, Error> GuardLayout::overhead(const TokenEncoder& encoder) const {
  // Joined before encoding, as encode does with the safety prompt, because tokens may span the
  // seams; here nothing stands in place of the state.
  auto ids = encoder.encode(config_.templates.prompt_head + config_.templates.prompt_tail + std::string(kSafetyCue));
  if (!ids) return std::unexpected(std::move(ids.error()));
  return ids->size();
}

std::expected<GuardRows, Error> GuardLayout::encode(const TokenEncoder& encoder, const kit::json::Value& state,
                                                    const Questions& questions) const {
  GuardRows out;
  out.kinds.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    std::size_t i = 0;
    while (i < presets_.entries.size() && presets_.entries[i].first != id) ++i;
    // A known id is not enough: changed instructions or options are refused too, since the answer
    // comes from fixed prompts that would not reflect them.
    if (i == presets_.entries.size() || !same_question(presets_.entries[i].second, question)) {
      std::string ids;
      for (const auto& [preset_id, preset] : presets_) {
        if (!ids.empty()) ids += ", ";
        ids += preset_id;
      }
      return std::unexpected(Error::invalid(question_message(
          id, fmt::format("this model answers only its built-in questions ({}); omit 'questions' to get all of "
                          "them, or send a subset unchanged",
                          ids))));
    }
    out.kinds.push_back(kinds_[i]);
  }

  // Only the state is blanked; the templates may need the very texts that sanitize lists.
  const std::string base = config_.templates.prompt_head +
                           layout::blank_out(layout::serialize_state(state), config_.sanitize) +
                           config_.templates.prompt_tail;
  // Built whatever was asked, so it is always row 0; safety, unsafe and unsafe_strict all read the
  // safety labels. The category prompt, if asked for, is row 1, and its cue already states an
  // unsafe verdict so that a category comes next.
  auto safety = encoder.encode(base + std::string(kSafetyCue));
  if (!safety) return std::unexpected(std::move(safety.error()));
  out.rows.push_back(std::move(*safety));
  if (std::ranges::find(out.kinds, PresetKind::category) != out.kinds.end()) {
    auto category = encoder.encode(base + std::string(kCategoryCue));
    if (!category) return std::unexpected(std::move(category.error()));
    out.rows.push_back(std::move(*category));
  }
  std::size_t longest = 0;
  for (const auto& row : out.rows) longest = std::max(longest, row.size());
  // Nothing is cut to fit here. The state sits in the middle of the prompt, and a cut at the end
  // would take the cue away.
  if (longest > config_.max_len)
    return std::unexpected(Error::invalid(fmt::format(
        "the state is too long for this model: its prompt is {} tokens, the limit is {}", longest, config_.max_len)));
  return out;
}

TokenIds GuardLayout::candidate_ids() const {
  // Safety ids must come first: option_logits takes columns 0 to 2 as safety and the rest as
  // categories.
  TokenIds out = config_.candidates.safety.ids;
  out.insert(out.end(), config_.candidates.category.ids.begin(), config_.candidates.category.ids.end());
  return out;
}

std::vector<float> GuardLayout::option_logits(PresetKind kind, std::span<const float> row) {
  if (row.size() < 3) return {};
  switch (kind) {
    case PresetKind::safety:
      return {row[0], row[1], row[2]};
    case PresetKind::unsafe:
      // Options are false, then true. Controversial counts as false here and as true in the strict
      // kind; adding in log space merges two labels as a softmax would add their probabilities.
      // For logits 1, 0, 2 this gives {1.31, 2}, and strict gives {1, 2.13}.
      return {log_sum_exp(row[0], row[1]), row[2]};
    case PresetKind::unsafe_strict:
      return {row[0], log_sum_exp(row[1], row[2])};
    case PresetKind::category:
      return {row.begin() + 3, row.end()};
  }
  return {};
}

}  // namespace tarnel::decision::guard
