// The "gliclass-uni-v1" model kind: one row per question, the labels behind
// marker tokens before the question and state text; one logit per label
// marker (a single-label question scores its label against 0).
//
// Graph contract (read at run time, never checked at load): the marker
// graph's five inputs; output logits float [rows, >= markers]. Rows keep
// their order; 1024 rows and 32768 padded tokens a batch, width at least 8;
// the network's lock is taken per graph run.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <vector>

#include "tarnel/decision/gliclass.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/net_model.h"

namespace tarnel::runner::gliclass {

inline constexpr std::string_view layout_name = "gliclass-uni-v1";

struct EncodedRun {
  std::vector<tarnel::decision::gliclass::GliclassRow> rows;  // in question order
  std::uint64_t state_tokens = 0;
};

class GliclassModel final : public NetModel<tarnel::decision::gliclass::GliclassLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  using NetModel::NetModel;

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<EncodedRun, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  std::expected<engine::RunResult, Error> run_encoded(const EncodedRun& encoded, const engine::Questions& questions,
                                                      std::stop_token stop = {}) const;
};

}  // namespace tarnel::runner::gliclass
