/*
 * Remembers in SQLite which folder each model was downloaded to. BraskLocationStorage opens the
 * database with the table's migration and column list, and ModelLocationStore opens it anew for
 * each load or remember. remember saves only the canonical path of an existing directory, and load
 * refuses a relative path. model_directories ties these together at the data folder.
 */
#include "brask/config/model_locations.h"

#include <array>
#include <system_error>

#include "brask/config/directories.h"
#include "kit/text/utf8.h"

namespace brask::config {

namespace model_locations {

namespace {

constexpr std::array<std::string_view, 1> migrations = {
    "CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, directory TEXT NOT NULL);",
};

ConfigError storage_error(const kit::sqlite::SqliteError& e) {
  return ConfigError{ConfigError::Kind::storage, e.to_string()};
}

constexpr const char* save_failed =
    "Could not save the model download location. Retry the download to save its location.";

}  // namespace

ConfigResult<kit::sqlite::Connection> BraskLocationStorage::open() const {
  static const std::array<brask_state::TableSpec, 1> tables = {
      brask_state::TableSpec{"model_locations", {"model_id", "directory"}}};
  auto db = brask_state::Database::open(path(), migrations, tables, settings_);
  if (!db) return std::unexpected(ConfigError{ConfigError::Kind::storage, db.error().to_string()});
  return std::move(*db).release();
}

ConfigResult<ModelDirectories> ModelLocationStore::load() const {
  auto db = storage_->open();
  if (!db) return std::unexpected(db.error());
  auto rows = db->prepare("SELECT model_id, directory FROM model_locations");
  if (!rows) return std::unexpected(storage_error(rows.error()));
  ModelDirectories found;
  // step reports either an error, a row, or false at the end of the rows; that last case is the
  // only successful way out, so an empty table gives an empty map.
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(storage_error(row.error()));
    if (!*row) return found;
    auto id = rows->get<std::string>(0);
    if (!id) return std::unexpected(storage_error(id.error()));
    auto directory = rows->get<std::string>(1);
    if (!directory) return std::unexpected(storage_error(directory.error()));
    std::filesystem::path folder(std::move(*directory));
    // One relative path fails the whole load, not just its own row, so callers never get a partial
    // map.
    if (!folder.is_absolute())
      return std::unexpected(ConfigError{ConfigError::Kind::model_location,
                                         "The saved model location is invalid. Choose a download folder again."});
    found.insert_or_assign(std::move(*id), std::move(folder));
  }
}

ConfigResult<void> ModelLocationStore::remember(std::string_view model_id, const std::filesystem::path& folder) const {
  auto db = storage_->open();
  if (!db) return std::unexpected(db.error());

  std::error_code ec;
  // canonical resolves links and needs the path to exist, so a missing folder fails here, before
  // the directory test. If /a/link points to /b/models, the latter is saved, and changing the link
  // later does not move the model's location.
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec)
    return std::unexpected(
        ConfigError{ConfigError::Kind::model_location, "Could not resolve the model download folder.", ec.message()});
  if (!std::filesystem::is_directory(canonical, ec))
    return std::unexpected(ConfigError{ConfigError::Kind::model_location, "Choose a folder for the model download."});
  // The path goes into a TEXT column and is read back as a string, so bytes that are not UTF-8 are
  // refused before the write.
  if (!kit::text::is_valid_utf8(canonical.native()))
    return std::unexpected(
        ConfigError{ConfigError::Kind::model_location, "Choose a model folder with a valid Unicode path."});

  // Immediate mode takes the write lock at the start instead of at the first write. The folder
  // checks are done by now, so the lock is not held while the disk is examined.
  auto tx = kit::sqlite::Transaction::begin(*db, kit::sqlite::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(storage_error(tx.error()));
  // Each model has one row: a second download to another folder replaces the first location.
  auto saved = db->execute(
      "INSERT INTO model_locations VALUES (?1, ?2) "
      "ON CONFLICT(model_id) DO UPDATE SET directory = excluded.directory",
      model_id, canonical.native());
  if (!saved)
    return std::unexpected(ConfigError{ConfigError::Kind::model_location, save_failed, saved.error().to_string()});
  // Until the commit succeeds the location is not saved, so a failure here gets the same message
  // as a failed insert.
  if (auto r = tx->commit(); !r)
    return std::unexpected(ConfigError{ConfigError::Kind::model_location, save_failed, r.error().to_string()});
  return {};
}

}  // namespace model_locations

ConfigResult<ModelDirectories> model_directories() {
  return model_locations::ModelLocationStore(std::make_shared<model_locations::BraskLocationStorage>(data_dir()))
      .load();
}

}  // namespace brask::config
