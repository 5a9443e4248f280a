// Small pure helpers around model providers: which listed models are worth
// offering, their order, how a failed probe is classed and shown, and the
// key and model configuration a decision-model profile needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/host/errors.h"
#include "ilvo/host/output_records.h"
#include "ilvo/host/provider_kind.h"

namespace ilvo::host {

// False for the model families that cannot hold a chat (embeddings, speech,
// images, ...) and for a few chat-unsuitable exact ids of some providers.
bool is_ilvo_candidate_model(ProviderKind kind, std::string_view model_id);

// Stable: newest creation time first, those without one last; then display
// name in Unicode lower case, then id, both in byte order.
void sort_discovered_models(std::vector<DiscoveredModel>& models);

enum class ProbeFailure : std::uint8_t { transient, failed };
ProbeFailure classify_probe_error(std::string_view message);

// At most 1000 characters: longer ones keep 999 and "…".
std::string bound_probe_message(std::string_view message);

// The saved key when it is not blank (returned untrimmed).
std::expected<std::string, RunError> required_api_key(const std::optional<std::string>& saved_key, ProviderKind kind);

inline constexpr std::uint64_t delegate_default_max_image_pixels = 1'500'000;
inline constexpr std::uint32_t delegate_default_max_image_long_edge = 1536;
inline constexpr std::uint32_t delegate_default_turn_limit = 24;
inline constexpr std::uint32_t delegate_max_turn_limit = 128;

// What a decision-model profile says about its model.
struct DelegateProfile {
  std::optional<std::uint64_t> turn_limit;
  std::optional<std::uint64_t> max_image_pixels;
  std::optional<std::uint32_t> max_image_long_edge;
  std::string model;
  std::optional<std::string> base_url;
  std::optional<CapabilitySupport> image_tool_results;
  ProviderKind kind = ProviderKind::openai;
};

struct DelegateModelConfig {
  std::optional<std::uint64_t> max_image_pixels;
  std::optional<std::uint32_t> max_image_long_edge;
  CapabilitySupport image_tool_results = CapabilitySupport::unknown;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::uint32_t turn_limit = delegate_default_turn_limit;
  ProviderKind kind = ProviderKind::openai;

  friend bool operator==(const DelegateModelConfig&, const DelegateModelConfig&) = default;
};

// Names the setting that was refused; callers show their own message.
struct DelegateConfigRefusal {
  std::string field;
  friend bool operator==(const DelegateConfigRefusal&, const DelegateConfigRefusal&) = default;
};

std::expected<DelegateModelConfig, DelegateConfigRefusal> delegate_config_values(
    const DelegateProfile& profile, std::string_view profile_name, const std::optional<std::string>& requested_model,
    const std::optional<std::string>& api_key);

}  // namespace ilvo::host
