/*
 * Answers questions by turning them into token rows, scoring the rows in one slots call and
 * folding the label columns back into option logits. run() chains encode() and label_logits(), and
 * an error from either is returned unchanged. The context is encoded once and its token ids are
 * shared by the questions. Rows are flattened in question order for scoring, and run() walks the
 * flat result in that same order, so the two loops must stay in step.
 */
#include "tarnel/runner/decider.h"

#include <algorithm>

#include "tarnel/runner/model_config.h"
#include "tarnel/runner/slots.h"

namespace tarnel::runner::decider {

namespace {

using tarnel::decision::decider::DeciderLayout;
using tarnel::decision::decider::DeciderRows;

const std::string contract_inputs[] = {"input_ids", "slot_pos"};
const std::string contract_output = "label_logits";

}  // namespace

std::expected<engine::EnginePtr, Error> DeciderModel::load_files(const ModelFiles& files, Device device,
                                                                 Threads threads) {
  return load_model<DeciderModel, config::ContractFrame>(
      files, device, threads, layout_name,
      [](const config::ContractFrame& f) { return onnx::SessionExtras::decider(f.weights_in_memory); },
      "the decider contract", contract_inputs, contract_output);
}

std::expected<Encoded, Error> DeciderModel::encode(const kit::json::Value& state,
                                                   const engine::Questions& questions) const {
  auto context = layout_.encode_context(encoder_, state);
  if (!context) return std::unexpected(Error::decision(std::move(context.error())));
  Encoded out;
  out.context = std::move(*context);
  out.questions.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto rows = layout_.encode(encoder_, out.context.token_ids, id, question);
    // The first question that fails ends the encoding, and its id is attached so the caller can
    // tell which one it was.
    if (!rows) return std::unexpected(Error::decision(std::move(rows.error()).for_question(id)));
    out.questions.push_back(std::move(*rows));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, Error> DeciderModel::label_logits(const Encoded& encoded,
                                                                                 std::stop_token stop) const {
  std::vector<slots::Row> rows;
  // Starts at 2 because isolated rows read columns 0 and 1. Questions with 2 and 5 options require
  // 5 columns; with no questions the value stays 2.
  std::uint64_t labels = 2;
  for (const DeciderRows& q : encoded.questions) {
    labels = std::max<std::uint64_t>(labels, q.option_count);
    // The anchor is the row's last real token. An empty row gets 0, since size() - 1 would wrap
    // around.
    for (const auto& ids : q.rows) rows.push_back({ids, ids.empty() ? 0 : ids.size() - 1});
  }
  // No positions input is named, so each row comes back with its whole output row, which may be
  // wider than its question needs; run() does the trimming.
  const slots::Plan plan{.anchor_input = "slot_pos",
                         .output = contract_output,
                         .pad = layout_.special_tokens.pad,
                         .seq_multiple = seq_multiple_,
                         .max_rows = 4096,
                         .lock_without_rows = true,
                         .columns = labels,
                         .at_least = true};
  return slots::score(session_, rows, plan, std::move(stop));
}

std::expected<engine::RunResult, Error> DeciderModel::run(const kit::json::Value& state,
                                                          const engine::Questions& questions,
                                                          std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  auto logits = label_logits(*encoded, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(encoded->questions.size());
  std::size_t next = 0;
  for (const DeciderRows& q : encoded->questions) {
    engine::QuestionLogits answer;
    if (q.isolated) {
      for (std::size_t r = 0; r < q.rows.size(); ++r) {
        const std::vector<float>& l = (*logits)[next + r];
        // Logits {1.0, 3.0} give a difference of 2; at temperature 1 the option's value is
        // log_sigmoid(2), about -0.127.
        const double diff = static_cast<double>(l[1]) - static_cast<double>(l[0]);
        answer.option_logits.push_back(
            static_cast<float>(tarnel::decision::decider::log_sigmoid(diff / layout_.isolated_row_temperature)));
      }
    } else {
      const std::vector<float>& l = (*logits)[next];
      // Within bounds because the required column count is the largest option count among the
      // questions.
      answer.option_logits.assign(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(q.option_count));
    }
    // Moves past this question's rows, so the next question starts at its own first row.
    next += q.rows.size();
    for (const auto& ids : q.rows) result.tokens += ids.size();
    result.answers.push_back(std::move(answer));
  }
  result.state_tokens = encoded->context.full_len;
  result.truncated = encoded->context.truncated;
  return result;
}

}  // namespace tarnel::runner::decider
