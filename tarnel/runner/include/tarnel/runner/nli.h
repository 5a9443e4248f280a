// The "nli-pairs-v1" model kind: each option becomes a premise/hypothesis
// pair row; an option's logit is its row's entailment class logit (a
// one-sentence true-or-false question takes not-entailment and entailment).
//
// Graph contract "P" (names checked at load, under the session lock):
//   inputs   input_ids, attention_mask   int64 [rows, width >= 8]
//   output   scores float [rows, >= largest class column + 1]
// Rows keep their order; 4096 rows and 32768 padded tokens a batch; the
// network's lock is taken per graph run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <vector>

#include "tarnel/decision/calibration.h"
#include "tarnel/decision/nli.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/net.h"
#include "tarnel/runner/net_model.h"
#include "tarnel/runner/token_encoder.h"

namespace tarnel::runner::nli {

inline constexpr std::string_view layout_name = "nli-pairs-v1";
inline constexpr std::uint64_t min_width = 8;

// The scores output of a batch must have `want_rows` rows and hold both
// class columns; otherwise the model-files error "scores has shape [r, c]
// for <want_rows> rows; the classes need <larger column + 1> columns".
std::expected<void, Error> check_scores(const tarnel::decision::nli::Classes& classes, std::int64_t rows,
                                        std::int64_t cols, std::int64_t want_rows);

struct Encoded {
  std::uint64_t state_tokens = 0;
  std::vector<tarnel::decision::nli::NliPairs> questions;  // in question order
};

class NliModel final : public NetModel<tarnel::decision::nli::NliLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  using NetModel::NetModel;

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<Encoded, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  // Every pair row's class logits, questions in order, rows in order within.
  std::expected<std::vector<std::vector<float>>, Error> scores(const Encoded& encoded, std::stop_token stop = {}) const;
};

}  // namespace tarnel::runner::nli
