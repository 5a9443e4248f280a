/*
 * Runs rows of token ids with marker positions through a net in padded batches and returns one set
 * of logits per row, in the caller's order. Rows may be sorted by length first; an index table
 * leads from the sorted place back to the original one. Each batch is built, run, checked for
 * shape and copied out before the next one starts, and a stop request or the first error ends the
 * whole call without partial results.
 */
#include "tarnel/runner/markers.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "tarnel/runner/engine.h"
#include "tarnel/runner/model_config.h"

namespace tarnel::runner::markers {

namespace {

// An output must cover every row of the batch and, where asked, every
// marker slot, before any of it is read.
std::expected<void, Error> check_shape(std::string_view name, const net::Matrix& m, std::int64_t rows,
                                       std::int64_t markers, std::int64_t least_cols) {
  if (m.rows == rows && m.cols >= least_cols) return {};
  return std::unexpected(Error::files(
      fmt::format("{} has shape [{}, {}] for {} rows of up to {} markers", name, m.rows, m.cols, rows, markers)));
}

}  // namespace

// Marker slots are as wide as the batch's largest marker count, but at least min_markers. Unused
// slots keep position 0 and mask 0, so only the mask tells them from a real marker at 0. Markers
// {3, 9} and {4} with min_markers 1 give width 2, positions 3 9 4 0 and mask 1 1 1 0.
std::expected<net::NetInputs, Error> batch_inputs(std::span<const Row* const> rows, const Plan& plan) {
  std::vector<std::span<const std::uint32_t>> ids;
  ids.reserve(rows.size());
  std::uint64_t markers = plan.min_markers;
  for (const Row* r : rows) {
    ids.push_back(r->ids);
    markers = std::max<std::uint64_t>(markers, r->markers.size());
  }
  auto in = net::token_inputs(ids, plan.pad, plan.min_width);
  if (!in) return std::unexpected(in.error());
  auto slots = config::tensor_elements(rows.size(), markers);
  if (!slots) return std::unexpected(slots.error());
  net::Markers& m = in->markers.emplace();
  m.width = static_cast<std::int64_t>(markers);
  m.positions.assign(*slots, 0);
  m.mask.assign(*slots, 0);
  std::vector<std::int64_t>& qtype = in->qtype.emplace();
  qtype.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t k = 0; k < rows[j]->markers.size(); ++k) {
      m.positions[j * markers + k] = static_cast<std::int64_t>(rows[j]->markers[k]);
      m.mask[j * markers + k] = 1;
    }
    qtype.push_back(rows[j]->qtype);
  }
  return in;
}

std::expected<std::vector<RowLogits>, Error> run(const net::Net& net, std::span<const Row> rows, const Plan& plan,
                                                 std::stop_token stop) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Lengths 9, 3, 5 give the order 1, 2, 0. The sort is stable, so rows of equal length keep their
  // relative order.
  if (plan.by_length) std::ranges::stable_sort(order, {}, [&](std::size_t i) { return rows[i].ids.size(); });
  std::vector<std::uint64_t> lengths;
  lengths.reserve(rows.size());
  // Lengths follow the sorted order, since a batch's start and end index both lists. With
  // batch_min_width a short row counts at its padded size: 5 tokens under a min_width of 16 count
  // as 16.
  for (std::size_t i : order)
    lengths.push_back(plan.batch_min_width ? std::max<std::uint64_t>(rows[i].ids.size(), plan.min_width)
                                           : rows[i].ids.size());
  std::vector<std::string> outputs = {"logits"};
  if (plan.act_logits) outputs.push_back("act_logits");

  std::vector<RowLogits> results(rows.size());
  std::vector<const Row*> batch;
  for (const engine::Batch& b : engine::batches(lengths, plan.max_tokens, plan.max_rows)) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    batch.clear();
    for (std::uint64_t k = b.start; k < b.end; ++k) batch.push_back(&rows[order[k]]);
    auto in = batch_inputs(batch, plan);
    if (!in) return std::unexpected(in.error());
    auto out = net.run(*in, outputs, stop);
    if (!out) return std::unexpected(out.error());
    if (out->size() != outputs.size()) return std::unexpected(Error::files("expected two outputs"));
    const std::int64_t markers = in->markers->width;
    const net::Matrix& logits = (*out)[0];
    // Every marker slot needs a column, or first() below could reach past the row. The act_logits
    // width is left open, so its least is 0.
    if (auto ok = check_shape("logits", logits, in->rows, markers, markers); !ok) return std::unexpected(ok.error());
    if (plan.act_logits)
      if (auto ok = check_shape("act_logits", (*out)[1], in->rows, markers, 0); !ok) return std::unexpected(ok.error());
    for (std::uint64_t k = b.start; k < b.end; ++k) {
      const auto j = static_cast<std::int64_t>(k - b.start);
      // Writing through order undoes the sort. Columns for padded slots are dropped: a row with 2
      // markers in a batch of width 4 keeps 2 logits.
      RowLogits& r = results[order[k]];
      const auto l = logits.row(j).first(rows[order[k]].markers.size());
      r.logits.assign(l.begin(), l.end());
      if (plan.act_logits) {
        const auto a = (*out)[1].row(j);
        r.act.emplace(a.begin(), a.end());
      }
    }
  }
  return results;
}

}  // namespace tarnel::runner::markers
