// The input-token estimate of each model call of a run or chat: text counted
// by UTF-8 bytes, fixed framing per message and per active tool, images
// priced by the vision rules of the model's family (or a provisional rule),
// reserves for opaque reasoning items and other media, and a calibration
// from the gap between earlier estimates and the input counts the provider
// reported. Every estimate and every reported usage is also one diagnostic
// line ("ilvo_input_budget " and compact JSON) on standard error.
//
// All additions and multiplications saturate at the largest 64-bit value.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/message.h"
#include "brask/harness/native/tools.h"
#include "brask/harness/stream/events.h"
#include "kit/image/image.h"
#include "kit/json/value.h"

namespace ilvo::host::input_budget {

enum class Detail : std::uint8_t { low, high, auto_ };

inline constexpr std::uint64_t unknown_image_tokens = 32768;
inline constexpr std::uint64_t other_media_tokens = 32768;
inline constexpr std::uint64_t reasoning_item_tokens = 4096;
inline constexpr std::size_t calibration_window = 4;
// Only this many base64 characters are decoded to read an image's size.
inline constexpr std::size_t image_header_base64_chars = 65536;

// The tokens of an image under the documented rule of the OpenAI model
// family that `model_id` names (equal to the family, or the family, "-" and
// a digit), first matching family first; nothing when no family matches.
std::optional<std::uint64_t> documented_image_tokens(std::string_view model_id, kit::image::Size size, Detail detail);
// 4 tokens per 32-pixel patch, without resizing.
std::uint64_t provisional_image_tokens(kit::image::Size size);

struct Estimate {
  std::uint64_t history_text_bytes = 0;
  std::uint64_t prompt_text_bytes = 0;
  std::uint64_t preamble_bytes = 0;
  std::uint64_t active_schema_bytes = 0;
  std::uint64_t active_tool_count = 0;
  std::uint64_t text_tokens = 0;
  std::uint64_t framing_tokens = 0;
  std::uint64_t image_count = 0;
  std::uint64_t image_transport_bytes = 0;
  std::uint64_t image_tokens = 0;
  std::uint64_t documented_image_count = 0;
  std::uint64_t provisional_image_count = 0;
  std::uint64_t unknown_dimension_image_count = 0;
  std::uint64_t opaque_reasoning_count = 0;
  std::uint64_t unknown_opaque_reasoning_count = 0;
  std::uint64_t opaque_reasoning_bytes = 0;  // always 0
  std::uint64_t opaque_reasoning_reserve_tokens = 0;
  std::uint64_t other_media_count = 0;
  std::uint64_t other_media_reserve_tokens = 0;
  std::uint64_t calibration_tokens = 0;
  std::uint64_t estimated_input_tokens = 0;
  friend bool operator==(const Estimate&, const Estimate&) = default;
};

// The estimate's fields as the diagnostic line writes them, in order.
std::string components_json(const Estimate& estimate);

class Configuration {
 public:
  // The effort label comes from "/reasoning/effort" of the request
  // parameters, else their "reasoning_effort": one of none ... max, else
  // "other_explicit"; "provider_default" without a text.
  static std::shared_ptr<const Configuration> create(std::string preamble,
                                                     std::vector<brask::harness::native::ToolDefinition> tools,
                                                     bool openai, std::string model_id,
                                                     const std::optional<kit::json::Object>& request_parameters);

  const std::string& preamble() const { return preamble_; }
  bool openai() const { return openai_; }
  const std::string& model_id() const { return model_id_; }
  const std::string& reasoning_effort_setting() const { return effort_; }
  const std::vector<brask::harness::native::ToolDefinition>& tools() const { return tools_; }
  // Compact JSON bytes of {"name","description","parameters"} of tool i.
  std::uint64_t schema_bytes(std::size_t i) const { return schema_bytes_[i]; }

  Configuration(std::string preamble, std::vector<brask::harness::native::ToolDefinition> tools, bool openai,
                std::string model_id, std::string effort);

 private:
  std::string preamble_;
  std::vector<brask::harness::native::ToolDefinition> tools_;
  std::vector<std::uint64_t> schema_bytes_;
  bool openai_ = false;
  std::string model_id_;
  std::string effort_;
};

// Where the diagnostic lines go: one call per whole line (with its line
// feed), so lines from several threads never interleave.
using LineSink = std::function<void(std::string_view)>;
LineSink standard_error_lines();

class Estimator {
 public:
  explicit Estimator(std::shared_ptr<const Configuration> configuration, LineSink lines = standard_error_lines());

  Estimate estimate(std::span<const brask::harness::MessagePtr> history, const brask::harness::Message& prompt,
                    std::uint64_t preamble_bytes, std::span<const std::string> active_tools) const;
  void record_estimate(std::uint64_t model_call, const Estimate& estimate, std::uint64_t output_reserve_tokens);
  void record_usage(std::uint64_t model_call, const brask::harness::TokenUsage& usage);

  std::uint64_t calibration() const;

 private:
  std::shared_ptr<const Configuration> configuration_;
  LineSink lines_;
  std::optional<std::uint64_t> reasoning_maximum_;
  std::optional<std::uint64_t> reasoning_baseline_;
  std::optional<Estimate> pending_;
  std::deque<std::uint64_t> samples_;
};

}  // namespace ilvo::host::input_budget
