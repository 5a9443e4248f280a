/*
 * Scores a set of questions against one state with a loaded model. `run` goes through `encode`,
 * which encodes the state once and builds one row per question on its ids, then through `scores`,
 * which hands the rows to `slots::score`, and finally packs the scores with the token counts. A
 * failure at any step is returned as an error and ends the run without partial answers.
 */
#include "tarnel/runner/tovik.h"

#include <fmt/format.h>

#include <algorithm>

#include "tarnel/runner/model_config.h"
#include "tarnel/runner/slots.h"

namespace tarnel::runner::tovik {

namespace {

using tarnel::decision::tovik::TovikLayout;
using tarnel::decision::tovik::TovikRow;

// `scores` repeats the two position names in its plan, so they must change together.
const std::string contract_inputs[] = {"input_ids", "decide_pos", "opt_pos"};
const std::string contract_output = "scores";

}  // namespace

std::expected<engine::EnginePtr, Error> TovikModel::load_files(const ModelFiles& files, Device device,
                                                               Threads threads) {
  return load_model<TovikModel, config::ContractFrame>(
      files, device, threads, layout_name,
      [](const config::ContractFrame& f) { return onnx::SessionExtras::tovik(f.weights_in_memory); },
      "the tovik contract", contract_inputs, contract_output,
      [](const std::string& t) { return tarnel::decision::tovik::escape_delimiters(t) == t; });
}

std::expected<Encoded, Error> TovikModel::encode(const kit::json::Value& state,
                                                 const engine::Questions& questions) const {
  auto encoded_state = layout_.encode_state(encoder_, state);
  if (!encoded_state) return std::unexpected(Error::decision(std::move(encoded_state.error())));
  Encoded out;
  // Moved into `out` before the loop, since each row is encoded from `out.state.ids`.
  out.state = std::move(*encoded_state);
  out.rows.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto row = layout_.encode(encoder_, out.state.ids, id, question);
    // The first failing question ends the encoding, and the error is tagged with its id.
    if (!row) return std::unexpected(Error::decision(std::move(row.error()).for_question(id)));
    out.rows.push_back(std::move(*row));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, Error> TovikModel::scores(const Encoded& encoded,
                                                                         std::stop_token stop) const {
  std::vector<slots::Row> rows;
  rows.reserve(encoded.rows.size());
  for (const TovikRow& r : encoded.rows) rows.push_back({r.input_ids, r.decide_pos, r.opt_pos});
  slots::Plan plan{.anchor_input = "decide_pos",
                   .positions_input = "opt_pos",
                   .output = contract_output,
                   .pad = layout_.special_tokens.pad,
                   .seq_multiple = seq_multiple_,
                   .max_rows = max_batch_rows};
  return slots::score(session_, rows, plan, std::move(stop));
}

std::expected<engine::RunResult, Error> TovikModel::run(const kit::json::Value& state,
                                                        const engine::Questions& questions,
                                                        std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  // `stop` reaches only the scoring; encoding runs to its end. `encoded` is passed by reference
  // because its rows and state are still needed for the counts below.
  auto logits = scores(*encoded, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(logits->size());
  for (auto& l : *logits) result.answers.push_back({std::move(l), std::nullopt});
  // Counts the ids of the encoded rows, without padding: rows of 40 and 50 ids add 90.
  for (const TovikRow& r : encoded->rows) result.tokens += r.input_ids.size();
  result.state_tokens = encoded->state.total;
  result.truncated = encoded->state.truncated;
  return result;
}

}  // namespace tarnel::runner::tovik
