// The remembered download folder of each model: the table model_locations
// (model_id, directory) of whatever database a ProviderStorage opens. The
// Brask library's own file is model_locations.sqlite in the data folder.
//
// Nothing is cached: every load reads the database again, and the whole load
// fails (no partial map) when any stored folder is unusable.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "brask/config/error.h"
#include "brask/config/provider_storage.h"
#include "brask/state/database.h"

namespace brask::config {

// Model id to the absolute folder that holds its files, ordered by id (byte
// order).
using ModelDirectories = std::map<std::string, std::filesystem::path>;

namespace model_locations {

inline constexpr std::string_view file_name = "model_locations.sqlite";

// model_locations.sqlite in a data folder, through the state opener with its
// one migration and one required table.
class BraskLocationStorage final : public ProviderStorage {
 public:
  explicit BraskLocationStorage(std::filesystem::path data_dir, brask_state::OpenSettings settings = {})
      : data_dir_(std::move(data_dir)), settings_(settings) {}

  // Creates the file (and its folders) on first use; state-database errors
  // come back with their own messages.
  ConfigResult<kit::sqlite::Connection> open() const override;

  std::filesystem::path path() const { return data_dir_ / file_name; }

 private:
  std::filesystem::path data_dir_;
  brask_state::OpenSettings settings_;
};

class ModelLocationStore {
 public:
  explicit ModelLocationStore(std::shared_ptr<const ProviderStorage> storage) : storage_(std::move(storage)) {}

  // Every stored location. A storage or SQLite failure (a value that is not
  // text included) is returned as it is; a folder that is not an absolute
  // path fails with "The saved model location is invalid. Choose a download
  // folder again.".
  ConfigResult<ModelDirectories> load() const;

  // Stores the canonical absolute form of `folder` as the location of the
  // model, replacing an earlier one.
  ConfigResult<void> remember(std::string_view model_id, const std::filesystem::path& folder) const;

 private:
  std::shared_ptr<const ProviderStorage> storage_;
};

}  // namespace model_locations

// The locations remembered in the Brask data folder (`data_dir()`).
ConfigResult<ModelDirectories> model_directories();

}  // namespace brask::config
