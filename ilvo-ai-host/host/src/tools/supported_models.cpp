/*
 * Answers whether a provider and model pair is listed in the built-in catalog. The catalog text is
 * parsed and checked on first use, then kept for the life of the process; lookups scan it in
 * order.
 */
#include "ilvo/host/supported_models.h"

#include "brask/config/catalog_texts.h"
#include "kit/text/unicode.h"

namespace ilvo::host {

// The checks after the parse read the catalog's value, so fail_builtin_catalog must not return.
SupportedModelsCatalog load_supported_models_catalog(std::string_view text) {
  auto catalog = kit::json::from_text<SupportedModelsCatalog>(text);
  if (!catalog)
    brask::catalogs::fail_builtin_catalog("the embedded supported-model catalog must be valid JSON: " +
                                          catalog.error().to_string());
  if (catalog->schema_version != 1)
    brask::catalogs::fail_builtin_catalog("assertion `left == right` failed: unsupported model catalog schema (left: " +
                                          std::to_string(catalog->schema_version) + ", right: 1)");
  // Trimmed first, so a version made of spaces counts as empty.
  if (kit::text::trim(catalog->catalog_version).empty())
    brask::catalogs::fail_builtin_catalog("the model catalog version must not be empty");
  return std::move(*catalog);
}

const SupportedModelsCatalog& supported_models_catalog() {
  // A function-local static: concurrent first callers wait for one load.
  static const SupportedModelsCatalog catalog = load_supported_models_catalog(brask::catalogs::provider_catalog_text());
  return catalog;
}

// The provider id must match exactly, while model ids ignore ASCII case: "Model-A" finds
// "model-a", but a longer id that merely starts the same does not match.
bool is_verified_in(const SupportedModelsCatalog& catalog, ProviderKind provider, std::string_view model_id) {
  const std::string_view word = ilvo::host::word(provider);
  const std::string wanted = kit::text::to_ascii_lower(model_id);
  for (const auto& p : catalog.providers) {
    if (p.id != word) continue;
    for (const auto& m : p.models)
      if (kit::text::to_ascii_lower(m.id) == wanted) return true;
  }
  return false;
}

bool is_ilvo_verified_model(ProviderKind provider, std::string_view model_id) {
  return is_verified_in(supported_models_catalog(), provider, model_id);
}

}  // namespace ilvo::host
