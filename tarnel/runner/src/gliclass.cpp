/*
 * Encodes one row per question over a shared state text, runs the rows through the marker graph
 * and converts the marker logits to option logits by each row's mode. run() is encode() followed
 * by run_encoded(). The latter needs the same questions the rows were encoded from, because it
 * pairs the two by position to find each question's type.
 */
#include "tarnel/runner/gliclass.h"

#include "tarnel/runner/markers.h"
#include "tarnel/runner/model_config.h"

namespace tarnel::runner::gliclass {

namespace {

using tarnel::decision::gliclass::GliclassLayout;
using tarnel::decision::gliclass::GliclassRow;

}  // namespace

std::expected<engine::EnginePtr, Error> GliclassModel::load_files(const ModelFiles& files, Device device,
                                                                  Threads threads) {
  auto cfg = config::read<config::EngineLayout, GliclassLayout>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  // The layout is checked before finish_load, so a configuration for another kind is refused
  // before loading goes on.
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name); !ok)
    return std::unexpected(ok.error());
  return finish_load<GliclassModel>(files, device, threads, std::move(cfg->section));
}

std::expected<EncodedRun, Error> GliclassModel::encode(const kit::json::Value& state,
                                                       const engine::Questions& questions) const {
  // The state is rendered once, so the rows and the token count below use the same text.
  const std::string text = layout_.state_text(state);
  EncodedRun out;
  out.rows.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto row = layout_.encode(encoder_, text, question);
    if (!row) {
      tarnel::decision::Error e = std::move(row.error());
      // Invalid-input errors are rebuilt with the question's id inside the message; other kinds
      // keep their form and have the id attached.
      if (e.kind == tarnel::decision::Error::Kind::invalid)
        return std::unexpected(
            Error::decision(tarnel::decision::Error::invalid(tarnel::decision::question_message(id, e.message))));
      return std::unexpected(Error::decision(std::move(e).for_question(id)));
    }
    out.rows.push_back(std::move(*row));
  }
  // Counts the tokens of the whole state text, even where a row had to cut it.
  auto state_ids = encoder_.encode(text);
  if (!state_ids) return std::unexpected(Error::decision(std::move(state_ids.error())));
  out.state_tokens = state_ids->size();
  return out;
}

std::expected<engine::RunResult, Error> GliclassModel::run_encoded(const EncodedRun& encoded,
                                                                   const engine::Questions& questions,
                                                                   std::stop_token stop) const {
  std::vector<markers::Row> rows;
  rows.reserve(encoded.rows.size());
  // Advances once per encoded row. A question list shorter than the rows would run past its end,
  // and one in another order would give rows the wrong type.
  auto question = questions.begin();
  for (const GliclassRow& r : encoded.rows)
    rows.push_back({r.input_ids, r.label_pos, static_cast<std::int64_t>((question++)->second.type)});
  const markers::Plan plan{
      .pad = layout_.special_tokens.pad, .min_markers = layout_.min_markers, .min_width = 8, .max_rows = 1024};
  auto logits = markers::run(*net_, rows, plan, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(logits->size());
  for (std::size_t j = 0; j < encoded.rows.size(); ++j) {
    const GliclassRow& r = encoded.rows[j];
    // Marker logits are not yet answers: the row's mode, fixed at encoding, decides how they
    // become one value per option.
    result.answers.push_back({tarnel::decision::gliclass::option_logits(r.mode, (*logits)[j].logits), std::nullopt});
    result.tokens += r.input_ids.size();
    // One row with a cut state is enough to mark the whole run as truncated.
    result.truncated = result.truncated || r.state_truncated;
  }
  result.state_tokens = encoded.state_tokens;
  return result;
}

std::expected<engine::RunResult, Error> GliclassModel::run(const kit::json::Value& state,
                                                           const engine::Questions& questions,
                                                           std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  return run_encoded(*encoded, questions, std::move(stop));
}

}  // namespace tarnel::runner::gliclass
