// The local decision backend: answers a typed decision with a model
// installed on this machine. Each call checks the request, finds the
// model's catalog row and installed directory, and hands the work to a
// detached one-shot thread that loads the model, answers and replies once.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "brask/config/decision_models.h"
#include "brask/decision/harness.h"
#include "brask/decision/model.h"
#include "tarnel/decision/calibration.h"
#include "tarnel/decision/question.h"
#include "tarnel/runner/engine.h"

namespace brask::decision::local {

// One loaded Tarnel model, owned by its worker thread.
class LoadedModel {
 public:
  LoadedModel(tarnel::decision::Calibration calibration, const Manifest& row, tarnel::runner::engine::EnginePtr engine)
      : calibration_(std::move(calibration)), row_(&row), engine_(std::move(engine)) {}

  // Reads "<id>.calibration.json" first (a damaged one is reported before
  // the graph is touched), then loads the engine on the CPU with 4 threads.
  static DecisionResult<LoadedModel> load(const Manifest& row, const std::filesystem::path& directory);

  // One engine run per question, in id order; the response names
  // "<id>@<revision>" and counts every run's input tokens.
  DecisionResult<DecisionResponse> infer(const Value& state, const tarnel::decision::Questions& questions) const;

 private:
  tarnel::decision::Calibration calibration_;
  const Manifest* row_;
  tarnel::runner::engine::EnginePtr engine_;
};

class Tarnel final : public DecisionModel {
 public:
  explicit Tarnel(ModelStore store) : store_(std::move(store)) {}

  DecisionResult<DecisionResponse> evaluate(const DecisionRequest& request, std::stop_token stop) const override;

 private:
  DecisionResult<DecisionResponse> evaluate_skerrow(const DecisionRequest& request, const Manifest& row,
                                                    std::stop_token stop) const;

  ModelStore store_;
};

// Runs `body` on a new detached thread named `name` and waits for its one
// reply. A body that throws ends without replying: `stopped_message`. A
// stop request returns at once; the thread's later reply is dropped.
DecisionResult<DecisionResponse> run_detached(const char* name, std::function<DecisionResult<DecisionResponse>()> body,
                                              std::stop_token stop, const char* stopped_message);

// The evaluate worker's seam: a Tarnel backend over the handed-over store.
harness::LocalFactory tarnel_factory();

}  // namespace brask::decision::local
