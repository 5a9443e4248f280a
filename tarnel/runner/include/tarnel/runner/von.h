// The "von-option-marker-v1" model kind: a row of question, state and
// options behind marker tokens (a long state cut at a token end); one logit
// per marker. A true-or-false question with default answers gets a second
// row without the state, whose logits shift the answer by the zero-shot
// prior.
//
// Graph contract "M" (names checked at load, under the session lock): the
// marker graph's five inputs; output logits float [rows, >= markers]. Rows
// go shortest first, batched over their lengths raised to 8, 1024 rows and
// 8192 padded tokens at most; the marker axis is at least `min_markers`
// (0 counts as 1); the network's lock is taken per graph run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <vector>

#include "tarnel/decision/von.h"
#include "tarnel/runner/engine.h"
#include "tarnel/runner/net_model.h"

namespace tarnel::runner::von {

inline constexpr std::string_view layout_name = "von-option-marker-v1";

struct Encoded {
  tarnel::decision::von::VonState state;
  std::vector<tarnel::decision::von::VonRows> questions;  // in question order
};

class VonModel final : public NetModel<tarnel::decision::von::VonLayout> {
 public:
  static std::expected<engine::EnginePtr, Error> load_files(const ModelFiles& files, Device device, Threads threads);

  VonModel(tarnel::decision::von::VonLayout layout, onnx::TokenEncoder encoder, std::unique_ptr<net::Net> net,
           tarnel::decision::Calibration calibration)
      : NetModel(std::move(layout), std::move(encoder), std::move(net), std::move(calibration)) {}

  std::expected<engine::RunResult, Error> run(const kit::json::Value& state, const engine::Questions& questions,
                                              std::stop_token stop = {}) const override;

  std::expected<Encoded, Error> encode(const kit::json::Value& state, const engine::Questions& questions) const;
  // The marker logits of every row, questions in order, rows in order within.
  std::expected<std::vector<std::vector<float>>, Error> row_logits(const Encoded& encoded,
                                                                   std::stop_token stop = {}) const;

  std::uint64_t marker_floor() const { return marker_floor_; }
  // The configuration's `min_markers`, 0 raised to 1.
  void set_marker_floor(std::uint64_t min_markers) { marker_floor_ = std::max<std::uint64_t>(min_markers, 1); }

 private:
  std::uint64_t marker_floor_ = 1;
};

}  // namespace tarnel::runner::von
