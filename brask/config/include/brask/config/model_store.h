// Where installed model files lie: a base folder, and the folders chosen per
// model id when the models agent downloaded them. The local language models
// (local::models::ModelStore) and the local decision models
// (decision::local::ModelStore) keep the same two values.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "brask/config/error.h"
#include "brask/config/model_locations.h"
#include "kit/json/path.h"
#include "kit/json/record.h"

namespace brask::config {

// The store's two values as a JSON record that crosses process boundaries.
struct ModelStoreConfiguration {
  std::filesystem::path directory;
  ModelDirectories model_directories;

  // Every path has a JSON form (valid UTF-8), else "path contains invalid
  // UTF-8 characters".
  std::expected<void, ConfigError> check_writable() const;
  // The JSON text: `directory`, then `modelDirectories` ("{}" when empty).
  std::expected<std::string, ConfigError> to_text() const;

  friend bool operator==(const ModelStoreConfiguration&, const ModelStoreConfiguration&) = default;
};

class ModelStore {
 public:
  ModelStore() = default;
  explicit ModelStore(std::filesystem::path directory, ModelDirectories model_directories = {})
      : directory_(std::move(directory)), model_directories_(std::move(model_directories)) {}

  // The Brask models folder (models_dir) with the folders the models agent
  // remembered (model_directories), or the error of loading those.
  static ConfigResult<ModelStore> configured();

  // The store of a configuration that another process handed over: only
  // absolute directories and no blank id, else "Local decision models
  // require absolute host-owned model directories.".
  static std::expected<ModelStore, ConfigError> from_configuration(ModelStoreConfiguration configuration);

  const std::filesystem::path& directory() const { return directory_; }
  const ModelDirectories& model_directories() const { return model_directories_; }

  // The folder chosen for `model_id` (exact byte comparison), else the base
  // folder. Does not look at the file system.
  const std::filesystem::path& directory_for(std::string_view model_id) const;

  // The same store with its map replaced (the registry's modelDirectories).
  ModelStore with_model_directories(ModelDirectories model_directories) &&;

  ModelStoreConfiguration configuration() const { return {directory_, model_directories_}; }

  friend bool operator==(const ModelStore&, const ModelStore&) = default;

 private:
  std::filesystem::path directory_;
  ModelDirectories model_directories_;
};

}  // namespace brask::config

template <>
inline constexpr auto kit::json::record<brask::config::ModelStoreConfiguration> = [] {
  using namespace kit::json;
  using C = brask::config::ModelStoreConfiguration;
  return Record{"ModelStoreConfiguration", deny_unknown, field("directory", &C::directory),
                defaulted("modelDirectories", &C::model_directories)};
}();
