#include "tarnel/runner/melvar.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "tarnel/decision/layout.h"
#include "tarnel/runner/model_config.h"

namespace tarnel::runner::melvar {

namespace {

using tarnel::decision::layout::MelvarLayout;
using tarnel::decision::layout::MelvarRow;

// An output must cover every row of the batch and, for logits, every
// marker slot, before any of it is read.
std::expected<void, Error> check_shape(const char* name, const net::Matrix& m, std::size_t rows, std::uint64_t markers,
                                       std::uint64_t least_cols) {
  if (m.rows >= 0 && static_cast<std::uint64_t>(m.rows) == rows && m.cols >= 0 &&
      static_cast<std::uint64_t>(m.cols) >= least_cols)
    return {};
  return std::unexpected(Error::files(
      fmt::format("{} has shape [{}, {}] for {} rows of up to {} markers", name, m.rows, m.cols, rows, markers)));
}

}  // namespace

std::expected<net::NetInputs, Error> batch_inputs(const MelvarLayout& layout, std::span<const MelvarRow> rows,
                                                  std::span<const std::int64_t> qtypes) {
  std::vector<std::span<const std::uint32_t>> ids;
  ids.reserve(rows.size());
  std::uint64_t markers = layout.min_markers;
  for (const MelvarRow& r : rows) {
    ids.emplace_back(r.input_ids);
    markers = std::max<std::uint64_t>(markers, r.marker_pos.size());
  }
  auto in = net::token_inputs(ids, layout.special_tokens.pad);
  if (!in) return std::unexpected(in.error());
  auto slots = config::tensor_elements(rows.size(), markers);
  if (!slots) return std::unexpected(slots.error());
  net::Markers& m = in->markers.emplace();
  m.width = static_cast<std::int64_t>(markers);
  m.positions.assign(*slots, 0);
  m.mask.assign(*slots, 0);
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (std::size_t k = 0; k < rows[j].marker_pos.size(); ++k) {
      m.positions[j * markers + k] = static_cast<std::int64_t>(rows[j].marker_pos[k]);
      m.mask[j * markers + k] = 1;
    }
  in->qtype.emplace(qtypes.begin(), qtypes.end());
  return in;
}

std::expected<engine::EnginePtr, Error> MelvarModel::load_files(const ModelFiles& files, Device device,
                                                                Threads threads) {
  auto cfg = config::read<config::EngineLayout, MelvarLayout>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name, "runner"); !ok)
    return std::unexpected(ok.error());
  return finish_load<MelvarModel>(files, device, threads, std::move(cfg->section));
}

std::expected<EncodedRun, Error> MelvarModel::encode(const kit::json::Value& state,
                                                     const engine::Questions& questions) const {
  auto state_ids = layout_.encode_state(encoder_, tarnel::decision::layout::serialize_state(state));
  if (!state_ids) return std::unexpected(Error::decision(std::move(state_ids.error())));
  EncodedRun run;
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
  std::vector<std::int64_t> qtypes;
  qtypes.reserve(questions.size());
  for (const auto& entry : questions) qtypes.push_back(static_cast<std::int64_t>(entry.second.type));
  std::vector<std::uint64_t> lengths;
  lengths.reserve(encoded.rows.size());
  for (const MelvarRow& r : encoded.rows) lengths.push_back(r.input_ids.size());

  engine::RunResult result;
  result.answers.reserve(encoded.rows.size());
  static const std::vector<std::string> outputs = {"logits", "act_logits"};
  for (const engine::Batch& b : engine::batches(lengths, max_batch_tokens, std::numeric_limits<std::uint64_t>::max())) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    const auto rows = std::span(encoded.rows).subspan(b.start, b.end - b.start);
    auto in = batch_inputs(layout_, rows, std::span(qtypes).subspan(b.start, b.end - b.start));
    if (!in) return std::unexpected(in.error());
    auto out = net_->run(*in, outputs, stop);
    if (!out) return std::unexpected(out.error());
    if (out->size() != 2) return std::unexpected(Error::files("expected two outputs"));
    const net::Matrix& logits = (*out)[0];
    const net::Matrix& act = (*out)[1];
    const auto markers = static_cast<std::uint64_t>(in->markers->width);
    if (auto ok = check_shape("logits", logits, rows.size(), markers, markers); !ok) return std::unexpected(ok.error());
    if (auto ok = check_shape("act_logits", act, rows.size(), markers, 0); !ok) return std::unexpected(ok.error());
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const auto k = rows[j].marker_pos.size();
      const auto logit_row = logits.row(static_cast<std::int64_t>(j)).first(k);
      const auto act_row = act.row(static_cast<std::int64_t>(j));
      result.answers.push_back(
          {std::vector<float>(logit_row.begin(), logit_row.end()), std::vector<float>(act_row.begin(), act_row.end())});
    }
  }
  for (const MelvarRow& r : encoded.rows) {
    result.tokens += r.input_ids.size();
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
