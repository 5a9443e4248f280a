#include "tarnel/runner/von.h"

#include <algorithm>

#include "tarnel/runner/markers.h"
#include "tarnel/runner/model_config.h"

namespace tarnel::runner::von {

namespace {

using tarnel::decision::von::VonLayout;
using tarnel::decision::von::VonRows;

const std::string contract_inputs[] = {"input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"};

}  // namespace

std::expected<engine::EnginePtr, Error> VonModel::load_files(const ModelFiles& files, Device device, Threads threads) {
  auto cfg = config::read<config::MarkerFrame, VonLayout>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name); !ok)
    return std::unexpected(ok.error());
  if (auto bad = cfg->section.validate())
    return std::unexpected(Error::files(files.config.string() + ": " + bad->to_string()));
  const NetContract contract{"contract M", contract_inputs, "logits"};
  auto model = finish_load<VonModel>(files, device, threads, std::move(cfg->section), &contract);
  if (!model) return std::unexpected(model.error());
  static_cast<VonModel&>(**model).set_marker_floor(cfg->own.min_markers);
  return model;
}

std::expected<Encoded, Error> VonModel::encode(const kit::json::Value& state,
                                               const engine::Questions& questions) const {
  auto encoded_state = layout_.encode_state(encoder_, state);
  if (!encoded_state) return std::unexpected(Error::decision(std::move(encoded_state.error())));
  Encoded out;
  out.state = std::move(*encoded_state);
  out.questions.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto rows = layout_.encode(encoder_, out.state, id, question);
    if (!rows) return std::unexpected(Error::decision(std::move(rows.error())));
    out.questions.push_back(std::move(*rows));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, Error> VonModel::row_logits(const Encoded& encoded,
                                                                           std::stop_token stop) const {
  std::vector<markers::Row> rows;
  for (const VonRows& q : encoded.questions)
    for (const auto& r : q.rows) rows.push_back({r.input_ids, r.marker_pos, static_cast<std::int64_t>(q.type)});
  const markers::Plan plan{.pad = layout_.special_tokens.pad,
                           .min_markers = marker_floor_,
                           .min_width = 8,
                           .max_tokens = 8192,
                           .max_rows = 1024,
                           .by_length = true,
                           .batch_min_width = true};
  auto logits = markers::run(*net_, rows, plan, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  std::vector<std::vector<float>> out;
  out.reserve(logits->size());
  for (markers::RowLogits& l : *logits) out.push_back(std::move(l.logits));
  return out;
}

std::expected<engine::RunResult, Error> VonModel::run(const kit::json::Value& state, const engine::Questions& questions,
                                                      std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  auto logits = row_logits(*encoded, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(encoded->questions.size());
  std::size_t next = 0;
  for (const VonRows& q : encoded->questions) {
    const auto rows = std::span<const std::vector<float>>(*logits).subspan(next, q.rows.size());
    result.answers.push_back({layout_.option_logits(q, rows), std::nullopt});
    next += q.rows.size();
    for (const auto& r : q.rows) result.tokens += r.input_ids.size();
    result.truncated = result.truncated || q.state_truncated;
  }
  result.state_tokens = encoded->state.tokens;
  return result;
}

}  // namespace tarnel::runner::von
