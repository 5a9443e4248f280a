#include "brask/config/local_models.h"

#include "builtin_catalog.h"

namespace brask::local::models {

using config::ConfigError;

std::expected<Catalog, ConfigError> load_catalog(std::string_view text) {
  return config::detail::read_catalog<Catalog>(text, ConfigError::Kind::invalid_local_catalog);
}

std::span<const Manifest> catalog() {
  return config::detail::builtin_rows<Catalog>(catalogs::local_model_catalog_text,
                                               ConfigError::Kind::invalid_local_catalog);
}

std::expected<const Manifest*, ConfigError> manifest(std::string_view model_id) {
  return config::detail::find_row(catalog(), model_id, ConfigError::Kind::unknown_local_model);
}

}  // namespace brask::local::models
