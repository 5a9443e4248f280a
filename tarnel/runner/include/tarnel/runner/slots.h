// Scoring token rows at given positions, as the kinds without an attention
// mask do it (pointer, endpoint, slot and guard graphs): every pad stands
// after a row's last real token, so only ids and positions are fed.
//
// Rows may be put in length order (stable) and rounded up to a multiple
// before batching; the session lock is held across all batches of a call;
// each result comes back at its row's place.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "tarnel/decision/tokens.h"
#include "tarnel/runner/error.h"
#include "tarnel/runner/onnx.h"

namespace tarnel::runner::slots {

using tarnel::decision::layout::TokenId;

struct Row {
  std::span<const TokenId> ids;
  std::size_t anchor = 0;                    // the row's one position input
  std::span<const std::size_t> positions{};  // per option, when the graph takes them
};

struct Plan {
  std::string anchor_input;     // [rows]
  std::string positions_input;  // [rows, options]; empty when none is fed
  std::string output;
  TokenId pad = 0;
  std::uint64_t seq_multiple = 1;
  bool by_length = true;  // shortest rows first
  std::uint64_t max_tokens = 8192;
  std::uint64_t max_rows = std::numeric_limits<std::uint64_t>::max();
  bool lock_without_rows = false;
  // Output columns. With positions: exactly the batch's option width, and
  // each row keeps its first option-count values. Without: `columns`
  // (exactly, or at least when `at_least`), and each row keeps its whole
  // output row.
  std::uint64_t columns = 0;
  bool at_least = false;
  // The end of a shape message: "rows of up to {} options" and the like,
  // {} standing for the columns required.
  std::string shape_words = "rows of up to {} options";
};

// The tensors of one batch: rows in batch order, `width` their rounded
// longest length.
struct BatchInputs {
  std::int64_t rows = 0;
  std::int64_t width = 0;
  std::int64_t options = 0;
  std::vector<std::int64_t> input_ids;  // [rows, width], pad beyond each row
  std::vector<std::int64_t> anchors;    // [rows]
  std::vector<std::int64_t> positions;  // [rows, options], 0 beyond each row
};
std::expected<BatchInputs, Error> batch_inputs(std::span<const Row* const> rows, std::uint64_t width, TokenId pad);

// One result per row, in row order. A stop request ends the call at the
// next batch, lock wait or graph call with the cancelled error.
std::expected<std::vector<std::vector<float>>, Error> score(const onnx::LockedSession& session,
                                                            std::span<const Row> rows, const Plan& plan,
                                                            std::stop_token stop = {});

}  // namespace tarnel::runner::slots
