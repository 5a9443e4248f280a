/*
 * Answers each question with one token row whose marker logits become the option logits. The state
 * is tokenized once and joined to every question in encode; run_encoded then scores the rows
 * through the shared marker batching, and run chains the two. Rows carry no question id, so both
 * steps depend on walking the same questions in the same order.
 */
#include "tarnel/runner/melvar.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tarnel/decision/layout.h"
#include "tarnel/runner/markers.h"
#include "tarnel/runner/model_config.h"

namespace tarnel::runner::melvar {

namespace {

using tarnel::decision::layout::MelvarLayout;
using tarnel::decision::layout::MelvarRow;

}  // namespace

std::expected<engine::EnginePtr, Error> MelvarModel::load_files(const ModelFiles& files, Device device,
                                                                Threads threads) {
  auto cfg = config::read<config::EngineLayout, MelvarLayout>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  // The last argument only words the mismatch message, which then reads "this runner serves".
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name, "runner"); !ok)
    return std::unexpected(ok.error());
  return finish_load<MelvarModel>(files, device, threads, std::move(cfg->section));
}

std::expected<EncodedRun, Error> MelvarModel::encode(const kit::json::Value& state,
                                                     const engine::Questions& questions) const {
  // A failure here belongs to no question, so it is returned as it is; a failure in the loop is
  // tagged with the question's id.
  auto state_ids = layout_.encode_state(encoder_, tarnel::decision::layout::serialize_state(state));
  if (!state_ids) return std::unexpected(Error::decision(std::move(state_ids.error())));
  EncodedRun run;
  // Taken before any row is built, so truncation within a row does not change this count.
  run.state_tokens = state_ids->size();
  run.rows.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto row = layout_.encode(encoder_, *state_ids, question);
    if (!row) return std::unexpected(Error::decision(std::move(row.error()).for_question(id)));
    run.rows.push_back(std::move(*row));
  }
  return run;
}

std::expected<engine::RunResult, Error> MelvarModel::run_encoded(const EncodedRun& encoded,
                                                                 const engine::Questions& questions,
                                                                 std::stop_token stop) const {
  std::vector<markers::Row> rows;
  rows.reserve(encoded.rows.size());
  auto question = questions.begin();
  // The iterator advances in step with the rows, so questions must be the set that encode was
  // given; a shorter one would be read past its end. The question's type goes to the graph as an
  // integer.
  for (const MelvarRow& r : encoded.rows)
    rows.push_back({r.input_ids, r.marker_pos, static_cast<std::int64_t>((question++)->second.type)});
  const markers::Plan plan{.pad = layout_.special_tokens.pad,
                           .min_markers = layout_.min_markers,
                           .max_tokens = max_batch_tokens,
                           .act_logits = true};
  auto logits = markers::run(*net_, rows, plan, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(logits->size());
  // markers::run returns results in input order, so answer i belongs to question i. The logits are
  // moved out, which leaves the local list spent.
  for (markers::RowLogits& l : *logits) result.answers.push_back({std::move(l.logits), std::move(l.act)});
  for (const MelvarRow& r : encoded.rows) {
    result.tokens += r.input_ids.size();
    // One truncated row marks the whole result as truncated.
    result.truncated = result.truncated || r.state_truncated;
  }
  result.state_tokens = encoded.state_tokens;
  return result;
}

std::expected<engine::RunResult, Error> MelvarModel::run(const kit::json::Value& state,
                                                         const engine::Questions& questions,
                                                         std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  return run_encoded(*encoded, questions, std::move(stop));
}

}  // namespace tarnel::runner::melvar
