#include "brask/config/decision_models.h"

#include <sys/stat.h>

#include "builtin_catalog.h"

namespace brask::decision::local {

using config::ConfigError;

std::expected<Catalog, ConfigError> load_catalog(std::string_view text) {
  return config::detail::read_catalog<Catalog>(text, ConfigError::Kind::invalid_decision_catalog);
}

std::span<const Manifest> catalog() {
  return config::detail::builtin_rows<Catalog>(catalogs::decision_model_catalog_text,
                                               ConfigError::Kind::invalid_decision_catalog);
}

std::expected<const Manifest*, ConfigError> manifest(std::string_view model_id) {
  return config::detail::find_row(catalog(), model_id, ConfigError::Kind::unknown_decision_model);
}

std::expected<std::filesystem::path, ConfigError> resolve_model_files(const ModelStore& store,
                                                                      std::string_view model_id) {
  auto row = manifest(model_id);
  if (!row) return std::unexpected(row.error());
  const std::filesystem::path& directory = store.directory_for(model_id);
  for (const ModelFile& f : (*row)->files) {
    // stat follows links; an unreadable status counts as missing.
    struct stat st {};
    const std::filesystem::path path = directory / f.file;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(ConfigError{
          .kind = ConfigError::Kind::decision_not_installed, .id = std::string(model_id), .name = (*row)->name});
  }
  return directory;
}

}  // namespace brask::decision::local
