// The "decider-slots-v1" model kind: each question becomes one packed row
// (every option behind a label) or, for isolated score levels, one yes/no
// row per level; the graph gives every label's logit at the row's last
// token.
//
// Graph contract (names checked at load):
//   inputs   input_ids int64 [rows, width], slot_pos int64 [rows]
//   output   label_logits float [rows, >= labels]
// Labels needed: the larger of 2 and the run's most options. Rows are
// batched shortest first, rounded up to `contract.seq_multiple`, 4096 rows
// and 8192 padded tokens at most; the session lock is held across the whole
// run, a run without questions included.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "tarnel/decision/calibration.h"
#include "tarnel/decision/decider.h"
#include "tarnel/runner/contract_model.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/onnx.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::decider {

inline constexpr std::string_view layout_name = "decider-slots-v1";

struct Encoded {
  tarnel::decision::decider::ContextTokens context;
  std::vector<tarnel::decision::decider::DeciderRows> questions;  // in question order
};

class DeciderModel final : public ContractModel<tarnel::decision::decider::DeciderLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  using ContractModel::ContractModel;

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<Encoded, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  // Every row's label logits, questions in order and rows in order within.
  std::expected<std::vector<std::vector<float>>, Error> label_logits(const Encoded& encoded,
                                                                     std::stop_token stop = {}) const;
};

}  // namespace tarnel::runner::decider
