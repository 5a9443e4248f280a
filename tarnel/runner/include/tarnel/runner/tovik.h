// The "tovik-pointer-v1" model kind: one row per question (state, question,
// options between markers, decide marker); the graph scores each option's
// closing marker.
//
// Graph contract (names checked at load):
//   inputs   input_ids int64 [rows, width], decide_pos int64 [rows],
//            opt_pos int64 [rows, options]
//   output   scores float [rows, options]
// Rows go to the graph shortest first, each rounded up to a multiple of
// `contract.seq_multiple`, at most 4096 rows and 8192 padded tokens a batch
// (a longer row alone); the session lock is held across all batches of a
// run.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <vector>

#include "tarnel/decision/calibration.h"
#include "tarnel/decision/tovik.h"
#include "tarnel/runner/contract_model.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/onnx.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::tovik {

inline constexpr std::string_view layout_name = "tovik-pointer-v1";
inline constexpr std::uint64_t max_batch_tokens = 8192;
inline constexpr std::uint64_t max_batch_rows = 4096;

struct Encoded {
  tarnel::decision::tovik::TovikState state;
  std::vector<tarnel::decision::tovik::TovikRow> rows;  // in question order
};

class TovikModel final : public ContractModel<tarnel::decision::tovik::TovikLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  using ContractModel::ContractModel;

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<Encoded, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  // Per row, its option logits, in row order.
  std::expected<std::vector<std::vector<float>>, Error> scores(const Encoded& encoded, std::stop_token stop = {}) const;
};

}  // namespace tarnel::runner::tovik
