// The "melvar-markers-v1" model kind: one row per question, one logit per
// option marker and two act logits per row, from a graph fed through the
// network.
//
// Graph contract (read at run time, never checked at load):
//   inputs   input_ids, attention_mask   int64 [rows, width]
//            marker_pos int64, marker_mask bool   [rows, markers]
//            qtype int64 [rows]   (0 choice, 1 score, 2 noul)
//   outputs  logits float [rows, >= markers], act_logits float [rows, 2]
// Width is the batch's longest row; markers the larger of `min_markers` and
// the batch's most markers. Batches hold at most 32768 padded tokens unless
// one row alone is longer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "tarnel/decision/calibration.h"
#include "tarnel/decision/melvar.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/net.h"
#include "tarnel/runner/net_model.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::melvar {

inline constexpr std::string_view layout_name = "melvar-markers-v1";
inline constexpr std::uint64_t max_batch_tokens = 32768;

struct EncodedRun {
  std::vector<tarnel::decision::layout::MelvarRow> rows;  // in question order
  std::uint64_t state_tokens = 0;
};

class MelvarModel final : public NetModel<tarnel::decision::layout::MelvarLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  using NetModel::NetModel;

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<EncodedRun, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  std::expected<engine::RunResult, Error> run_encoded(const EncodedRun& encoded, const engine::Questions& questions,
                                                      std::stop_token stop = {}) const;
};

}  // namespace tarnel::runner::melvar
