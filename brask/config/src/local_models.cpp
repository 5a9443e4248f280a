/*
 * Parses the local model catalog and looks up its rows through the shared catalog helpers, to
 * which it supplies the catalog type, the built-in text and the error wording.
 */
#include "brask/config/local_models.h"

#include "builtin_catalog.h"

namespace brask::local::models {

using config::ConfigError;

constexpr std::string_view kInvalid = "checked-in local model catalog";

std::expected<Catalog, ConfigError> load_catalog(std::string_view text) {
  return config::detail::read_catalog<Catalog>(text, kInvalid);
}

std::span<const Manifest> catalog() {
  return config::detail::builtin_rows<Catalog>(catalogs::local_model_catalog_text, kInvalid);
}

std::expected<const Manifest*, ConfigError> manifest(std::string_view model_id) {
  return config::detail::find_row(catalog(), model_id, "Unknown Brask local model: ");
}

}  // namespace brask::local::models
