// The reviewed OpenAI model metadata of the built-in provider catalog: for
// each model id its display name, the reasoning efforts and speeds it
// accepts, its defaults and whether it is still active. The other sections
// of the catalog text are carried unchanged and not read here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/error.h"
#include "kit/json/record.h"

namespace brask::provider {

enum class OpenAIModelStatus : std::uint8_t { active, deprecated, retired };

struct OpenAIModelMetadata {
  std::string display_name;
  std::vector<std::string> reasoning_efforts;  // each of none, low, medium, high, xhigh, max
  std::vector<std::string> speeds;             // each of flex, standard, priority; never empty
  OpenAIModelStatus status = OpenAIModelStatus::active;
  std::optional<std::string> default_reasoning;  // none exactly when reasoning_efforts is empty
  std::string default_speed;

  friend bool operator==(const OpenAIModelMetadata&, const OpenAIModelMetadata&) = default;
};

struct OpenAIModelCatalog {
  std::uint32_t schema_version = 0;  // must be 1
  std::uint64_t revision = 0;        // must not be 0
  std::map<std::string, OpenAIModelMetadata> models;
};

// Reads and checks a provider catalog text: its `reviewed_openai` value as an
// OpenAIModelCatalog, then the catalog and every model. The error is
// "Invalid bundled OpenAI model catalog" with the JSON error or the failed
// check as cause.
std::expected<OpenAIModelCatalog, config::ConfigError> load_openai_catalog(std::string_view provider_catalog_text);

// The reviewed metadata of exactly `model_id` (case-sensitive, whole id), or
// null. The first call, from any thread, loads the built-in catalog; a
// built-in catalog that fails its checks ends the process.
const OpenAIModelMetadata* openai_metadata(std::string_view model_id);

}  // namespace brask::provider

template <>
inline constexpr auto kit::json::enumeration<brask::provider::OpenAIModelStatus> =
    kit::json::Enum<brask::provider::OpenAIModelStatus, 3>{
        "OpenAIModelStatus",
        {{{"active", brask::provider::OpenAIModelStatus::active},
          {"deprecated", brask::provider::OpenAIModelStatus::deprecated},
          {"retired", brask::provider::OpenAIModelStatus::retired}}}};

template <>
inline constexpr auto kit::json::record<brask::provider::OpenAIModelMetadata> = [] {
  using namespace kit::json;
  using M = brask::provider::OpenAIModelMetadata;
  // Required although its value may be null.
  constexpr Field<M, std::optional<std::string>, Codec<std::string>> default_reasoning{
      "defaultReasoning", &M::default_reasoning, Presence::required};
  return Record{"OpenAIModelMetadata",
                field("displayName", &M::display_name),
                field("reasoningEfforts", &M::reasoning_efforts),
                field("speeds", &M::speeds),
                field("status", &M::status),
                default_reasoning,
                field("defaultSpeed", &M::default_speed)};
}();

template <>
inline constexpr auto kit::json::record<brask::provider::OpenAIModelCatalog> = [] {
  using namespace kit::json;
  using C = brask::provider::OpenAIModelCatalog;
  return Record{"OpenAIModelCatalog", field("schemaVersion", &C::schema_version), field("revision", &C::revision),
                field("models", &C::models)};
}();
