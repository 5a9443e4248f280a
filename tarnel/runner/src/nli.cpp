/*
 * Scores text pairs with an entailment graph and turns the class scores into option logits.
 * Encoding tokenizes the state once and gives each question a group of rows; scoring flattens the
 * groups into one list and batches it; run then walks the groups again and takes back as many
 * results as each one had rows. That walk works only because scoring keeps the flat order from
 * start to end.
 */
#include "tarnel/runner/nli.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "tarnel/runner/model_config.h"

namespace tarnel::runner::nli {

namespace {

using tarnel::decision::nli::NliLayout;
using tarnel::decision::nli::NliPairs;

// These are the two inputs Net::run feeds when a batch has neither markers nor question types.
const std::string contract_inputs[] = {"input_ids", "attention_mask"};
const std::string contract_output = "scores";

}  // namespace

std::expected<void, Error> check_scores(const tarnel::decision::nli::Classes& classes, std::int64_t rows,
                                        std::int64_t cols, std::int64_t want_rows) {
  // The larger column is compared, not its successor: a column of 2^64 - 1
  // would make "column + 1" wrap to 0 and pass any width.
  const std::uint64_t last = std::max(classes.entailment, classes.not_entailment);
  // The sign is tested before the cast, since a negative width would turn into a huge unsigned
  // one. Classes at columns 0 and 2 need at least 3 columns.
  if (rows == want_rows && cols > 0 && static_cast<std::uint64_t>(cols) > last) return {};
  // Only for the message: last + 1 would wrap to 0 at the largest value, so that sum is written
  // out as text.
  const std::string columns =
      last == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616" : std::to_string(last + 1);
  return std::unexpected(Error::files(fmt::format("scores has shape [{}, {}] for {} rows; the classes need {} columns",
                                                  rows, cols, want_rows, columns)));
}

std::expected<engine::EnginePtr, Error> NliModel::load_files(const ModelFiles& files, Device device, Threads threads) {
  auto cfg = config::read<config::EngineLayout, NliLayout>(files.config);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto ok = config::check_engine_layout(cfg->own.engine, cfg->own.layout, layout_name); !ok)
    return std::unexpected(ok.error());
  if (auto bad = cfg->section.validate())
    return std::unexpected(Error::files(files.config.string() + ": " + bad->to_string()));
  // Passed by pointer to a local, so it is valid only during the finish_load call.
  const NetContract contract{"contract P", contract_inputs, contract_output};
  return finish_load<NliModel>(files, device, threads, std::move(cfg->section), &contract);
}

std::expected<Encoded, Error> NliModel::encode(const kit::json::Value& state,
                                               const engine::Questions& questions) const {
  auto state_ids = layout_.encode_state(encoder_, state);
  if (!state_ids) return std::unexpected(Error::decision(std::move(state_ids.error())));
  Encoded out;
  out.state_tokens = state_ids->size();
  out.questions.reserve(questions.size());
  for (const auto& [id, question] : questions) {
    auto pairs = layout_.encode(encoder_, *state_ids, id, question);
    if (!pairs) return std::unexpected(Error::decision(std::move(pairs.error())));
    out.questions.push_back(std::move(*pairs));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, Error> NliModel::scores(const Encoded& encoded,
                                                                       std::stop_token stop) const {
  // The spans point into encoded, which must outlive the loop. Questions with 1 and 3 rows occupy
  // flat rows 0 and 1 to 3.
  std::vector<std::span<const std::uint32_t>> rows;
  for (const NliPairs& q : encoded.questions)
    for (const auto& r : q.rows) rows.emplace_back(r);
  std::vector<std::uint64_t> lengths;
  lengths.reserve(rows.size());
  for (const auto& r : rows) lengths.push_back(r.size());
  static const std::vector<std::string> outputs = {contract_output};

  std::vector<std::vector<float>> results;
  results.reserve(rows.size());
  // Rows are not sorted by length here, so appending batch after batch keeps results in flat row
  // order.
  for (const engine::Batch& b : engine::batches(lengths, 32768, 4096)) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    const auto batch = std::span(rows).subspan(b.start, b.end - b.start);
    auto in = net::token_inputs(batch, layout_.special_tokens.pad, min_width);
    if (!in) return std::unexpected(in.error());
    auto out = net_->run(*in, outputs, stop);
    if (!out) return std::unexpected(out.error());
    const net::Matrix& m = (*out)[0];
    // The exact row count guarantees one result per input row, and the width check covers both
    // class columns that run reads later.
    if (auto ok = check_scores(layout_.classes, m.rows, m.cols, in->rows); !ok) return std::unexpected(ok.error());
    for (std::int64_t r = 0; r < m.rows; ++r) {
      const auto row = m.row(r);
      results.emplace_back(row.begin(), row.end());
    }
  }
  return results;
}

std::expected<engine::RunResult, Error> NliModel::run(const kit::json::Value& state, const engine::Questions& questions,
                                                      std::stop_token stop) const {
  auto encoded = encode(state, questions);
  if (!encoded) return std::unexpected(encoded.error());
  auto logits = scores(*encoded, std::move(stop));
  if (!logits) return std::unexpected(logits.error());
  const auto yes = static_cast<std::size_t>(layout_.classes.entailment);
  const auto no = static_cast<std::size_t>(layout_.classes.not_entailment);
  engine::RunResult result;
  // Flat index of the current question's first row. It moves on by the group's size, so a question
  // without rows takes no result and its logits stay empty.
  std::size_t next = 0;
  for (const NliPairs& q : encoded->questions) {
    engine::QuestionLogits answer;
    if (q.single) {
      // One row supplies both options, the "no" score first. With entailment at column 0 and
      // not_entailment at 1, scores {2.5, -1.0} become {-1.0, 2.5}.
      if (!q.rows.empty()) answer.option_logits = {(*logits)[next][no], (*logits)[next][yes]};
    } else {
      // Each row stands for one option and gives only its entailment score: with next at 1 and 3
      // rows, flat rows 1, 2 and 3 are read.
      for (std::size_t r = 0; r < q.rows.size(); ++r) answer.option_logits.push_back((*logits)[next + r][yes]);
    }
    next += q.rows.size();
    for (const auto& r : q.rows) result.tokens += r.size();
    result.truncated = result.truncated || q.state_truncated;
    result.answers.push_back(std::move(answer));
  }
  result.state_tokens = encoded->state_tokens;
  return result;
}

}  // namespace tarnel::runner::nli
