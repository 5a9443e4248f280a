/*
 * Supplies a decision model whose behaviour is picked by the request's model name, so a test can
 * choose success, failure or a hang through its input alone. The factory hands out the model,
 * evaluate() validates the request first, and uniform_answer() builds the answers, which then go
 * through the same response check as real ones.
 */
#include <cstdlib>
#include <fstream>
#include <thread>

#include "brask/decision/scripted_local.h"

namespace brask::decision::harness {

namespace {

Answer uniform_answer(const Question& question) {
  return std::visit(
      [](const auto& q) -> Answer {
        using Q = std::remove_cvref_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          return NoulAnswer{0.5};
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          // Picks the first label in the map's order. There must be at least one, which the
          // validation in evaluate() has made sure of.
          ChoiceAnswer a{q.criteria.begin()->first, {}, 0.5};
          for (const auto& [label, _] : q.criteria)
            a.probabilities[label] = 1.0 / static_cast<double>(q.criteria.size());
          return a;
        } else {
          // The middle of the scale, which is the mean under equal probabilities: four levels give
          // 1.5.
          ScoreAnswer a{static_cast<double>(q.criteria.size() - 1) / 2.0, {}, {}, 0.5};
          for (std::size_t i = 0; i < q.criteria.size(); ++i) {
            a.legend[level_key(i)] = q.criteria[i];
            a.probabilities[level_key(i)] = 1.0 / static_cast<double>(q.criteria.size());
          }
          return a;
        }
      },
      question);
}

class ScriptedLocal final : public DecisionModel {
 public:
  DecisionResult<DecisionResponse> evaluate(const DecisionRequest& request, std::stop_token) const override {
    // This comes before the names are looked at, so an invalid request returns its error even for
    // "scripted-stall".
    if (auto valid = request.validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (request.model == "scripted-error") return fail("The local decision model failed.");
    if (request.model == "scripted-stall") {
      // A decision thread that never ends and ignores cancellation, as a
      // stuck model run would. It leaves a mark where a test asks, so the
      // test knows the run has begun.
      if (const char* mark = std::getenv("BRASK_SCRIPTED_STALL_MARK")) std::ofstream(mark) << "stalled\n";
      // The temporary stream above is closed at the end of its statement, so the mark is written
      // out before the first sleep.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (request.model != "scripted-answer") return fail("Local decision models are not available in this build.");
    DecisionResponse response{request.model, {}, Usage{0, 0}};
    for (const auto& [id, question] : request.questions) response.answers[id] = uniform_answer(question);
    if (auto checked = response.validate_for(request); !checked) return std::unexpected(std::move(checked.error()));
    return response;
  }
};

}  // namespace

LocalFactory scripted_local_factory() {
  // The store is ignored, so no model directory has to exist.
  return [](config::ModelStore) -> DecisionResult<std::unique_ptr<DecisionModel>> {
    return std::make_unique<ScriptedLocal>();
  };
}

}  // namespace brask::decision::harness
