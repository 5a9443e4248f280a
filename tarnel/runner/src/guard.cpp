/*
 * Loads an engine that answers a question set by scoring a few token rows with one ONNX graph.
 * Loading checks the config, the tokenizer and the graph's names before an engine object exists,
 * so a constructed model holds parts that already agree. A run encodes state and questions into
 * rows, scores them against the layout's candidate ids, and lets each question read the row that
 * belongs to its kind. The overhead measured at load is what later separates state tokens from
 * prompt tokens.
 */
#include "tarnel/runner/guard.h"

#include "tarnel/runner/model_config.h"
#include "tarnel/runner/slots.h"

namespace tarnel::runner::guard {

namespace {

using tarnel::decision::guard::GuardConfig;
using tarnel::decision::guard::GuardLayout;
using tarnel::decision::guard::PresetKind;

// The graph must have exactly these inputs, in any order. The plan in cand_logits names "last_pos"
// again as a literal, so the two must change together.
const std::string contract_inputs[] = {"input_ids", "last_pos"};
const std::string contract_output = "cand_logits";

}  // namespace

std::expected<engine::EnginePtr, Error> GuardModel::load_files(const ModelFiles& files, Device device,
                                                               Threads threads) {
  auto cfg = config::read<config::EngineLayout, GuardConfig>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name); !ok)
    return std::unexpected(ok.error());
  // Tried before the calibration, tokenizer and graph are opened, so a bad section is reported
  // first. The section is not moved here because it is extended and used again below.
  if (auto checked = GuardLayout::create(cfg->section); !checked)
    return std::unexpected(Error::files(files.config.string() + ": " + checked.error().to_string()));
  auto calibration = config::load_calibration(files.calibration);
  if (!calibration) return std::unexpected(calibration.error());
  auto tokenizer = onnx::load_tokenizer(files.tokenizer);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  onnx::TokenEncoder encoder(std::move(*tokenizer));
  // The layout again, now cleaning state text of the tokenizer's added-token
  // texts; it was checked above and cannot fail differently.
  config::add_token_texts(cfg->section.sanitize, encoder.added_texts());
  auto layout = GuardLayout::create(std::move(cfg->section));
  if (!layout) return std::unexpected(Error::files(files.config.string() + ": " + layout.error().to_string()));
  // Measured once with the final layout, while the encoder is still a local; both are moved into
  // the model afterwards.
  auto overhead = layout->overhead(encoder);
  if (!overhead) return std::unexpected(Error::decision(std::move(overhead.error())));
  auto session = onnx::session(files.graph, device, threads, onnx::SessionExtras::none());
  if (!session) return std::unexpected(session.error());
  if (auto ok = config::check_contract(*session, "the qwen3guard contract", contract_inputs, contract_output); !ok)
    return std::unexpected(ok.error());
  return std::make_unique<GuardModel>(std::move(*layout), *overhead, std::move(encoder), std::move(*session),
                                      std::move(*calibration));
}

GuardModel::GuardModel(GuardLayout layout, std::size_t overhead, onnx::TokenEncoder encoder, ort::Session session,
                       tarnel::decision::Calibration calibration)
    : layout_(std::move(layout)),
      overhead_(overhead),
      encoder_(std::move(encoder)),
      session_(std::move(session)),
      calibration_(std::move(calibration)) {}

std::expected<std::vector<std::vector<float>>, Error> GuardModel::cand_logits(
    const std::vector<tarnel::decision::layout::TokenIds>& rows, std::stop_token stop) const {
  std::vector<slots::Row> slot_rows;
  slot_rows.reserve(rows.size());
  // The second field is the index of the last token: a row of 7 ids gets 6. An empty row gets 0,
  // because size() - 1 would wrap to a huge unsigned value.
  for (const auto& ids : rows) slot_rows.push_back({ids, ids.empty() ? 0 : ids.size() - 1});
  const slots::Plan plan{.anchor_input = "last_pos",
                         .output = contract_output,
                         .pad = layout_.config().special_tokens.pad,
                         .by_length = false,
                         .lock_without_rows = true,
                         .columns = layout_.candidate_ids().size(),
                         .shape_words = "rows of {} candidates"};
  return slots::score(session_, slot_rows, plan, std::move(stop));
}

std::expected<engine::RunResult, Error> GuardModel::run(const kit::json::Value& state,
                                                        const engine::Questions& questions,
                                                        std::stop_token stop) const {
  auto encoded = layout_.encode(encoder_, state, questions);
  if (!encoded) return std::unexpected(Error::decision(std::move(encoded.error())));
  auto logits = cand_logits(encoded->rows, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  engine::RunResult result;
  result.answers.reserve(encoded->kinds.size());
  for (PresetKind kind : encoded->kinds) {
    // Questions share rows instead of each having its own: category reads row 1, the other kinds
    // read row 0. This relies on encode supplying row 1 whenever a category kind is present.
    const std::size_t row = kind == PresetKind::category ? 1 : 0;
    result.answers.push_back({GuardLayout::option_logits(kind, (*logits)[row]), std::nullopt});
  }
  for (const auto& ids : encoded->rows) result.tokens += ids.size();
  // The state's size is row 0's length less the fixed overhead: 120 tokens with an overhead of 90
  // give 30. A row no longer than the overhead gives 0 rather than an unsigned wrap.
  const std::size_t safety = encoded->rows.empty() ? 0 : encoded->rows[0].size();
  result.state_tokens = safety > overhead_ ? safety - overhead_ : 0;
  return result;
}

}  // namespace tarnel::runner::guard
