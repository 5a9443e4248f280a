// The catalog of models that passed the product's own verification, read
// from the built-in provider catalog text (its header and `providers`; other
// keys skipped) once, on first use, by whichever thread comes first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/host/provider_kind.h"
#include "kit/json/json.h"

namespace ilvo::host {

struct SupportedModel {
  std::string id;
};
struct SupportedModelsProvider {
  std::string id;  // the provider kind's display word
  std::vector<SupportedModel> models;
};
struct SupportedModelsCatalog {
  std::uint64_t schema_version = 0;
  std::string catalog_version;
  std::vector<SupportedModelsProvider> providers;
};

// Reads and checks a catalog text; a text that fails ends the process with
// one line on standard error and status 1 (a defect of the build).
SupportedModelsCatalog load_supported_models_catalog(std::string_view text);

// The built-in catalog, loaded on first use.
const SupportedModelsCatalog& supported_models_catalog();

// True when `provider`'s word names a catalog provider holding `model_id`,
// compared ignoring ASCII case.
bool is_verified_in(const SupportedModelsCatalog& catalog, ProviderKind provider, std::string_view model_id);
bool is_ilvo_verified_model(ProviderKind provider, std::string_view model_id);

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::record<ilvo::host::SupportedModel> =
    kit::json::Record{"SupportedModel", kit::json::field("id", &ilvo::host::SupportedModel::id)};

template <>
inline constexpr auto kit::json::record<ilvo::host::SupportedModelsProvider> = [] {
  using namespace kit::json;
  using ilvo::host::SupportedModelsProvider;
  return Record{"SupportedModelsProvider", field("id", &SupportedModelsProvider::id),
                field("models", &SupportedModelsProvider::models)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::SupportedModelsCatalog> = [] {
  using namespace kit::json;
  using ilvo::host::SupportedModelsCatalog;
  return Record{"SupportedModelsCatalog", field("schema_version", &SupportedModelsCatalog::schema_version),
                field("catalog_version", &SupportedModelsCatalog::catalog_version),
                field("providers", &SupportedModelsCatalog::providers)};
}();
