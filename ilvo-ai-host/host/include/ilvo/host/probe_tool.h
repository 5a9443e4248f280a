// `ilvo_model_probe`: the one tool of the model probe. A call carrying the
// exact probe nonce sets the shared flag that the probe flow reads after the
// model's turn; the flag only ever goes from false to true.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "brask/harness/toolkit/tool.h"
#include "kit/json/json.h"

namespace ilvo::host {

struct ModelProbeArgs {
  std::string nonce;
};

class ModelProbeTool {
 public:
  explicit ModelProbeTool(std::shared_ptr<std::atomic<bool>> called = std::make_shared<std::atomic<bool>>(false))
      : called_(std::move(called)) {}

  std::string_view name() const { return "ilvo_model_probe"; }
  std::string_view description() const { return "Complete Ilvo's harmless model compatibility check."; }
  kit::json::Value parameters() const;
  brask::harness::toolkit::ToolResult call(std::string_view arguments, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<std::atomic<bool>> called_;
};

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::record<ilvo::host::ModelProbeArgs> = [] {
  using namespace kit::json;
  return Record{"ModelProbeArgs", deny_unknown, object_only, field("nonce", &ilvo::host::ModelProbeArgs::nonce)};
}();
