/*
 * Serves the built-in decision model catalog and finds the folder of an installed model. catalog
 * supplies the rows, manifest picks one by id, and resolve_model_files checks that row's files on
 * disk before it hands back the folder.
 */
#include "brask/config/decision_models.h"

#include <sys/stat.h>

#include "builtin_catalog.h"

namespace brask::decision::local {

using config::ConfigError;

constexpr std::string_view kInvalid = "checked-in decision model catalog";

std::expected<Catalog, ConfigError> load_catalog(std::string_view text) {
  return config::detail::read_catalog<Catalog>(text, kInvalid);
}

std::span<const Manifest> catalog() {
  return config::detail::builtin_rows<Catalog>(catalogs::decision_model_catalog_text, kInvalid);
}

std::expected<const Manifest*, ConfigError> manifest(std::string_view model_id) {
  return config::detail::find_row(catalog(), model_id, "Unknown local decision model: ");
}

// Succeeds only if each file in the row is a regular file. With files a and b and only a on disk,
// b ends the loop with the error, so a partial download never resolves.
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
          .kind = ConfigError::Kind::invalid,
          .message = (*row)->name + " (" + std::string(model_id) +
                     ") is not installed. Download it through the owning app's Models \u2192 + \u2192 Provider \u2192 "
                     "Tarnel."});
  }
  // Copies the path into the result, so the caller does not depend on the store's lifetime.
  return directory;
}

}  // namespace brask::decision::local
