/*
 * Maps a model id to the folder for its files: the model's own folder if one is set, otherwise the
 * shared directory. A store is built either from the environment and the saved locations or from
 * an explicit configuration, whose paths must be absolute. That configuration can also be turned
 * into JSON text, provided its paths are valid UTF-8.
 */
#include "brask/config/model_store.h"

#include "brask/config/directories.h"

#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace brask::config {

namespace {

bool is_absolute(const std::filesystem::path& p) { return p.native().starts_with('/'); }

bool writable(const std::filesystem::path& p) { return kit::text::is_valid_utf8(p.native()); }

}  // namespace

std::expected<void, ConfigError> ModelStoreConfiguration::check_writable() const {
  bool ok = writable(directory);
  // One bad path refuses the whole configuration; once ok is false, later paths are not tested.
  for (const auto& [id, dir] : model_directories) ok = ok && writable(dir);
  if (!ok)
    return std::unexpected(
        ConfigError{.kind = ConfigError::Kind::invalid, .message = "path contains invalid UTF-8 characters"});
  return {};
}

std::expected<std::string, ConfigError> ModelStoreConfiguration::to_text() const {
  if (auto ok = check_writable(); !ok) return std::unexpected(ok.error());
  return kit::json::to_text(*this);
}

// A failure to read the saved locations fails the whole call, so a model with its own folder is
// not silently looked for in the shared one.
ConfigResult<ModelStore> ModelStore::configured() {
  auto directories = config::model_directories();
  if (!directories) return std::unexpected(std::move(directories.error()));
  return ModelStore(models_dir(), std::move(*directories));
}

std::expected<ModelStore, ConfigError> ModelStore::from_configuration(ModelStoreConfiguration configuration) {
  bool ok = is_absolute(configuration.directory);
  // An id of only whitespace is refused, but ids are stored untrimmed, so a later look-up must
  // match them exactly.
  for (const auto& [id, dir] : configuration.model_directories)
    ok = ok && !kit::text::trim(id).empty() && is_absolute(dir);
  if (!ok)
    return std::unexpected(
        ConfigError{.kind = ConfigError::Kind::invalid,
                    .message = "Local decision models require absolute host-owned model directories."});
  return ModelStore(std::move(configuration.directory), std::move(configuration.model_directories));
}

// An unknown id yields the shared directory, not an error. The reference points into this store
// and must not outlive it.
const std::filesystem::path& ModelStore::directory_for(std::string_view model_id) const {
  const auto it = model_directories_.find(std::string(model_id));
  return it == model_directories_.end() ? directory_ : it->second;
}

// Replaces the whole map and does not merge. It consumes the store, so it needs a temporary or a
// moved one.
ModelStore ModelStore::with_model_directories(ModelDirectories model_directories) && {
  model_directories_ = std::move(model_directories);
  return std::move(*this);
}

}  // namespace brask::config
