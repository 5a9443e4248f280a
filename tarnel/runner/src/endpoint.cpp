/*
 * Scores one row per question, with the options marked by positions inside the row, so a row's
 * logits are already the question's answer. run() encodes, passes the rows to logits() and moves
 * the results out in question order. The state is part of what each question's row is encoded
 * from, and it is also tokenised once by itself to report its size.
 */
#include "tarnel/runner/endpoint.h"

#include "tarnel/runner/model_config.h"
#include "tarnel/runner/slots.h"

namespace tarnel::runner::endpoint {

namespace {

using tarnel::decision::endpoint::DecisionLayout;
using tarnel::decision::endpoint::DecisionRow;

const std::string contract_inputs[] = {"input_ids", "query_pos", "cand_pos"};
const std::string contract_output = "logits";

}  // namespace

std::expected<engine::EnginePtr, Error> DecisionModel::load_files(const ModelFiles& files, Device device,
                                                                  Threads threads) {
  return load_model<DecisionModel, config::EngineContract>(
      files, device, threads, layout_name, [](const config::EngineContract&) { return onnx::SessionExtras::none(); },
      "the decision contract", contract_inputs, contract_output);
}

std::expected<Encoded, Error> DecisionModel::encode(const kit::json::Value& state,
                                                    const engine::Questions& questions) const {
  Encoded out;
  out.rows.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto row = layout_.encode(encoder_, state, id, question);
    if (!row) return std::unexpected(Error::decision(std::move(row.error()).for_question(id)));
    out.rows.push_back(std::move(*row));
  }
  // This encoding serves only the token count. It comes after the questions, so a question's error
  // is reported before a tokenizer error from the state alone.
  auto state_ids = encoder_.encode(tarnel::decision::endpoint::payload(state));
  if (!state_ids) return std::unexpected(Error::decision(std::move(state_ids.error())));
  out.state_tokens = state_ids->size();
  return out;
}

std::expected<std::vector<std::vector<float>>, Error> DecisionModel::logits(const std::vector<DecisionRow>& rows,
                                                                            std::stop_token stop) const {
  std::vector<slots::Row> slot_rows;
  slot_rows.reserve(rows.size());
  // Slot rows are views of the ids and candidate positions, so the decision rows must stay alive
  // and unchanged until the scoring call returns.
  for (const DecisionRow& r : rows) slot_rows.push_back({r.input_ids, r.query_pos, r.cand_pos});
  // Naming a positions input makes the output width follow the batch's option count, which is why
  // no column count is set here.
  const slots::Plan plan{.anchor_input = "query_pos",
                         .positions_input = "cand_pos",
                         .output = contract_output,
                         .pad = layout_.pad,
                         .seq_multiple = seq_multiple_,
                         .max_rows = 4096};
  return slots::score(session_, slot_rows, plan, std::move(stop));
}

std::expected<engine::RunResult, Error> DecisionModel::run(const kit::json::Value& state,
                                                           const engine::Questions& questions,
                                                           std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  auto got = logits(encoded->rows, std::move(stop));
  if (!got) return std::unexpected(got.error());
  engine::RunResult result;
  result.answers.reserve(got->size());
  // Row order is question order, so the results need no regrouping; each vector is moved, leaving
  // the scored list hollow.
  for (auto& l : *got) result.answers.push_back({std::move(l), std::nullopt});
  // Counts the tokens of the rows before padding.
  for (const DecisionRow& r : encoded->rows) result.tokens += r.input_ids.size();
  result.state_tokens = encoded->state_tokens;
  return result;
}

}  // namespace tarnel::runner::endpoint
