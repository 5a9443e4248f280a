/*
 * Turns tokenised rows into padded int64 tensors, runs an ONNX session over them batch by batch,
 * and returns one vector of floats per input row, in input order. score works through an index
 * list that may be sorted by length; batch_inputs lays out each batch as row-major arrays. The
 * session lock is taken once, after the row widths are known, and held over all batches. Each
 * output is checked for type and shape before its values are copied back through the same index
 * list. The first error ends the call, and finished batches are dropped.
 */
#include "tarnel/runner/slots.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>

#include "tarnel/runner/engine.h"
#include "tarnel/runner/model_config.h"

namespace tarnel::runner::slots {

std::expected<BatchInputs, Error> batch_inputs(std::span<const Row* const> rows, std::uint64_t width, TokenId pad) {
  std::uint64_t options = 0;
  // The longest position list sets the stride for the batch: lists of 2 and 4 give options 4, and
  // the first row ends in two zeros.
  for (const Row* r : rows) options = std::max<std::uint64_t>(options, r->positions.size());
  auto tokens = config::tensor_elements(rows.size(), width);
  if (!tokens) return std::unexpected(tokens.error());
  auto slots = config::tensor_elements(rows.size(), options);
  if (!slots) return std::unexpected(slots.error());
  BatchInputs in;
  in.rows = static_cast<std::int64_t>(rows.size());
  in.width = static_cast<std::int64_t>(width);
  in.options = static_cast<std::int64_t>(options);
  in.input_ids.assign(*tokens, static_cast<std::int64_t>(pad));
  in.positions.assign(*slots, 0);
  in.anchors.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const Row& r = *rows[j];
    // The width must be at least the row's id count, or the copy would run into the next row;
    // score passes the largest width in the batch.
    std::ranges::copy(r.ids, in.input_ids.begin() + static_cast<std::ptrdiff_t>(j * width));
    std::ranges::copy(r.positions, in.positions.begin() + static_cast<std::ptrdiff_t>(j * options));
    in.anchors.push_back(static_cast<std::int64_t>(r.anchor));
  }
  return in;
}

std::expected<std::vector<std::vector<float>>, Error> score(const onnx::LockedSession& session,
                                                            std::span<const Row> rows, const Plan& plan,
                                                            std::stop_token stop) {
  const std::size_t n = rows.size();
  std::vector<std::vector<float>> results(n);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so rows of equal length stay in input order. Entry k of order is the input
  // index of the row in place k.
  if (plan.by_length) std::ranges::stable_sort(order, {}, [&](std::size_t i) { return rows[i].ids.size(); });
  // Widths follow order, not the input, so one k indexes both lists in the batch loop.
  std::vector<std::uint64_t> widths;
  widths.reserve(n);
  for (std::size_t i : order) {
    auto w = config::round_up(rows[i].ids.size(), plan.seq_multiple);
    if (!w) return std::unexpected(w.error());
    widths.push_back(*w);
  }
  // With no rows the results are already complete, but a plan may still want the lock taken and
  // its failure reported.
  if (n == 0 && !plan.lock_without_rows) return results;

  auto guard = session.lock(stop);
  if (!guard) return std::unexpected(guard.error());
  const bool with_positions = !plan.positions_input.empty();
  const std::vector<std::string> outputs = {plan.output};
  std::vector<const Row*> batch;
  for (const engine::Batch& b : engine::batches(widths, plan.max_tokens, plan.max_rows)) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    batch.clear();
    std::uint64_t width = 0;
    for (std::uint64_t k = b.start; k < b.end; ++k) {
      batch.push_back(&rows[order[k]]);
      width = std::max(width, widths[k]);
    }
    auto in = batch_inputs(batch, width, plan.pad);
    if (!in) return std::unexpected(in.error());
    const std::int64_t token_shape[] = {in->rows, in->width};
    const std::int64_t row_shape[] = {in->rows};
    const std::int64_t option_shape[] = {in->rows, in->options};
    std::vector<ort::Input> inputs;
    auto add = [&](const std::string& name, std::span<const std::int64_t> data,
                   std::span<const std::int64_t> shape) -> std::expected<void, Error> {
      auto t = ort::Tensor::int64s(data, shape);
      if (!t) return std::unexpected(t.error());
      inputs.push_back({name, std::move(*t)});
      return {};
    };
    if (auto ok = add("input_ids", in->input_ids, token_shape); !ok) return std::unexpected(ok.error());
    if (auto ok = add(plan.anchor_input, in->anchors, row_shape); !ok) return std::unexpected(ok.error());
    if (with_positions)
      if (auto ok = add(plan.positions_input, in->positions, option_shape); !ok) return std::unexpected(ok.error());
    auto out = (*guard)->run(inputs, outputs, stop);
    if (!out) return std::unexpected(out.error());

    const ort::Tensor& t = (*out)[0];
    if (t.element_type() != ort::ElementType::float32)
      return std::unexpected(
          Error::onnx(onnx_invalid_argument, fmt::format("output {} is not a float32 tensor", plan.output)));
    const std::vector<std::int64_t> shape = t.shape();
    if (shape.size() != 2)
      return std::unexpected(Error::files(
          fmt::format("{}: shape [{}] is incompatible with two dimensions", plan.output, fmt::join(shape, ", "))));
    const auto columns = with_positions ? static_cast<std::uint64_t>(in->options) : plan.columns;
    // A negative dimension counts as zero columns, since the cast to unsigned would make it huge.
    const auto cols = static_cast<std::uint64_t>(std::max<std::int64_t>(shape[1], 0));
    // A minimum is accepted only without positions: for columns 3, an output 5 wide passes and all
    // 5 values are kept.
    const bool cols_ok = plan.at_least && !with_positions ? cols >= columns : cols == columns;
    if (shape[0] != in->rows || !cols_ok)
      return std::unexpected(
          Error::files(fmt::format("{} has shape [{}, {}] for {} {}", plan.output, shape[0], shape[1], in->rows,
                                   fmt::format(fmt::runtime(plan.shape_words), columns))));
    const std::span<const float> values = t.floats();
    for (std::uint64_t k = b.start; k < b.end; ++k) {
      const std::size_t i = order[k];
      // Rows step by cols, but with positions each keeps just its own options: a row with 2 in a
      // batch 4 wide drops the last two values as padding.
      const std::size_t keep = with_positions ? rows[i].positions.size() : cols;
      const auto row = values.subspan(static_cast<std::size_t>(k - b.start) * cols, keep);
      // Writing at the input index undoes the sort.
      results[i].assign(row.begin(), row.end());
    }
  }
  return results;
}

}  // namespace tarnel::runner::slots
