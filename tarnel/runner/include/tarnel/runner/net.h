// The network of the marker models: one ONNX Runtime session behind its
// lock, fed named token tensors and read back as owned 2-D float tensors.
//
// Inputs go to the runtime without a copy (their buffers must outlive the
// run); outputs are copied once, inside the lock, so nothing handed back
// refers to memory of the session.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "tarnel/runner/error.h"
#include "tarnel/runner/model_files.h"
#include "tarnel/runner/onnx.h"

namespace tarnel::runner::net {

// Marker positions and their mask, both [rows, width]; width may be 0.
struct Markers {
  std::vector<std::int64_t> positions;
  std::vector<std::uint8_t> mask;  // 0 or 1
  std::int64_t width = 0;
};

// One run's tensors, row-major. Fed as "input_ids", "attention_mask",
// then "marker_pos" and "marker_mask", then "qtype", each when present.
struct NetInputs {
  std::int64_t rows = 0;
  std::int64_t width = 0;
  std::vector<std::int64_t> input_ids;       // [rows, width]
  std::vector<std::int64_t> attention_mask;  // [rows, width]
  std::optional<Markers> markers;
  std::optional<std::vector<std::int64_t>> qtype;  // [rows]
};

// An owned, contiguous, row-major float tensor of two dimensions.
struct Matrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<float> values;

  float at(std::int64_t r, std::int64_t c) const { return values[static_cast<std::size_t>(r * cols + c)]; }
  std::span<const float> row(std::int64_t r) const {
    return std::span<const float>(values).subspan(static_cast<std::size_t>(r * cols), static_cast<std::size_t>(cols));
  }
};

// "input_ids" [rows, width] of `pad` with each row from column 0 and
// "attention_mask" 1 over each row; width is the longest row, but at least
// `min_width`. A tensor too large to allocate is a model-files error.
std::expected<NetInputs, Error> token_inputs(std::span<const std::span<const std::uint32_t>> rows, std::uint32_t pad,
                                             std::uint64_t min_width = 0);

class Net {
 public:
  explicit Net(ort::Session session) : session_(std::move(session)) {}

  // One graph call; the outputs in the order of `outputs`. A stop request
  // ends the call (or the wait for the lock) with the cancelled error.
  std::expected<std::vector<Matrix>, Error> run(const NetInputs& inputs, std::span<const std::string> outputs,
                                                std::stop_token stop = {}) const;

  // The session under its lock, for load-time contract checks.
  const onnx::LockedSession& session() const { return session_; }

 private:
  onnx::LockedSession session_;
};

// Opens the network of `files.graph`. Metal is refused before any session
// exists (these kinds have no MLX road).
std::expected<std::unique_ptr<Net>, Error> load(const ModelFiles& files, Device device, Threads threads);

}  // namespace tarnel::runner::net
