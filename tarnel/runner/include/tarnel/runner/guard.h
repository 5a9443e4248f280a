// The "qwen3guard-gen-v1" model kind: a safety-judging language model that
// answers only its preset questions, from the next-token logits of a few
// candidate tokens at the end of one or two prompt rows.
//
// Graph contract (names checked at load):
//   inputs   input_ids int64 [rows, width], last_pos int64 [rows]
//   output   cand_logits float [rows, candidates]: the safety ids, then the
//            category ids
// Rows keep their order and are not rounded; 8192 padded tokens a batch;
// the session lock is held across the run. Every run feeds the safety row,
// one without questions too.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "tarnel/decision/calibration.h"
#include "tarnel/decision/guard.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/onnx.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::guard {

inline constexpr std::string_view layout_name = "qwen3guard-gen-v1";

class GuardModel final : public engine::Engine {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  GuardModel(tarnel::decision::guard::GuardLayout layout, std::size_t overhead, onnx::TokenEncoder encoder,
             ort::Session session, tarnel::decision::Calibration calibration);

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;
  const engine::Questions* preset_questions() const override { return &layout_.presets(); }

  // Each row's candidate logits, in row order.
  std::expected<std::vector<std::vector<float>>, Error> cand_logits(
      const std::vector<tarnel::decision::layout::TokenIds>& rows, std::stop_token stop = {}) const;

  const tarnel::decision::guard::GuardLayout& layout() const { return layout_; }
  const tarnel::decision::Calibration& calibration() const { return calibration_; }
  const onnx::LockedSession& session() const { return session_; }
  // Tokens of the safety row of an empty state.
  std::size_t overhead() const { return overhead_; }

 private:
  tarnel::decision::guard::GuardLayout layout_;
  std::size_t overhead_;
  onnx::TokenEncoder encoder_;
  onnx::LockedSession session_;
  tarnel::decision::Calibration calibration_;
};

}  // namespace tarnel::runner::guard
