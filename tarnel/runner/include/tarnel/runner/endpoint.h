// The "decision-endpoint-v1" model kind: one row per question (header, one
// segment per option, decision cue); the graph scores each segment's last
// token against the row's last token.
//
// Graph contract (names checked at load):
//   inputs   input_ids int64 [rows, width], query_pos int64 [rows],
//            cand_pos int64 [rows, options]
//   output   logits float [rows, options]
// Rows are batched as the pointer kind's: shortest first, rounded up to
// `contract.seq_multiple`, 4096 rows and 8192 padded tokens at most, the
// session lock held across the run. An over-long row is an error, never
// cut, so `truncated` stays clear.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "tarnel/decision/calibration.h"
#include "tarnel/decision/endpoint.h"
#include "tarnel/runner/contract_model.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/onnx.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::endpoint {

inline constexpr std::string_view layout_name = "decision-endpoint-v1";

struct Encoded {
  std::vector<tarnel::decision::endpoint::DecisionRow> rows;  // in question order
  std::uint64_t state_tokens = 0;
};

class DecisionModel final : public ContractModel<tarnel::decision::endpoint::DecisionLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  using ContractModel::ContractModel;

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<Encoded, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  // Per row, its option logits, in row order.
  std::expected<std::vector<std::vector<float>>, Error> logits(
      const std::vector<tarnel::decision::endpoint::DecisionRow>& rows, std::stop_token stop = {}) const;
};

}  // namespace tarnel::runner::endpoint
