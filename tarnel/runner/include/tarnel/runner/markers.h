// Running rows with option markers through the network (the Melvar,
// GLiClass and Von graphs): each row's ids and marker positions, its
// question kind; back comes one logit per marker (and, for graphs that give
// them, the row's act logits).
//
// Fed: input_ids, attention_mask [rows, width]; marker_pos, marker_mask
// [rows, markers]; qtype [rows]. Width is the batch's longest row (at least
// `min_width`), markers the batch's most markers (at least `min_markers`).
// Outputs are checked against the batch before they are read.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "tarnel/decision/tokens.h"
#include "tarnel/runner/error.h"
#include "tarnel/runner/net.h"

namespace tarnel::runner::markers {

using tarnel::decision::layout::TokenId;

struct Row {
  std::span<const TokenId> ids;
  std::span<const std::size_t> markers;
  std::int64_t qtype = 0;  // 0 choice, 1 score, 2 noul
};

struct Plan {
  TokenId pad = 0;
  std::uint64_t min_markers = 0;
  std::uint64_t min_width = 0;
  std::uint64_t max_tokens = 32768;
  std::uint64_t max_rows = std::numeric_limits<std::uint64_t>::max();
  bool by_length = false;        // shortest rows first (stable)
  bool batch_min_width = false;  // batch over lengths raised to min_width
  bool act_logits = false;       // also read "act_logits", whole rows
};

struct RowLogits {
  std::vector<float> logits;  // one per marker of the row
  std::optional<std::vector<float>> act;
};

// The five tensors of one batch.
std::expected<net::NetInputs, Error> batch_inputs(std::span<const Row* const> rows, const Plan& plan);

// One entry per row, in row order. A stop request ends the run between
// batches or inside a graph call with the cancelled error.
std::expected<std::vector<RowLogits>, Error> run(const net::Net& net, std::span<const Row> rows, const Plan& plan,
                                                 std::stop_token stop = {});

}  // namespace tarnel::runner::markers
