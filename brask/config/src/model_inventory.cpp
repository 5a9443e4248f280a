/*
 * Builds typed inventory records for the local and the decision model catalogs. One template lists
 * either a single row or the whole catalog, and each namespace passes it a record builder and a
 * finder. Install state is read from disk as each record is made. Disk checks use the path's
 * native bytes, while the text put in a record is converted to UTF-8, with loss if need be.
 */
#include "brask/config/model_inventory.h"

#include <filesystem>
#include <system_error>

#include "kit/text/utf8.h"

namespace brask::config {
namespace {

// A filesystem error counts as "not a regular file" instead of throwing.
bool is_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Joins as text, so "/m" and "/m/" with "a.onnx" both give "/m/a.onnx". The path operator / would
// drop the folder if the file name began with a slash; this join keeps it.
std::filesystem::path joined(const std::filesystem::path& folder, std::string_view file) {
  std::string text = folder.native();
  if (!text.ends_with('/')) text.push_back('/');
  text.append(file);
  return text;
}

// With an id, only find is used and an unknown id is an error, not an empty list. Without one, the
// rows are listed in catalog order and nothing can fail. The finder is a plain function pointer,
// which lets each namespace pass its own manifest.
template <class Row, class Record>
ConfigResult<Inventory> list(std::span<const Row> rows, const ModelStore& store,
                             std::optional<std::string_view> model_id, Record record,
                             std::expected<const Row*, ConfigError> (*find)(std::string_view)) {
  Inventory inventory;
  if (model_id) {
    auto row = find(*model_id);
    if (!row) return std::unexpected(std::move(row.error()));
    inventory.models.push_back(record(store, **row));
    return inventory;
  }
  inventory.models.reserve(rows.size());
  for (const auto& row : rows) inventory.models.push_back(record(store, row));
  return inventory;
}

}  // namespace

std::string joined_path_text(const std::filesystem::path& folder, std::string_view file) {
  return kit::text::to_utf8_lossy(joined(folder, file).native());
}

}  // namespace brask::config

namespace brask::local::models {

config::InventoryRecord inventory_record(const ModelStore& store, const Manifest& row) {
  const auto& folder = store.directory_for(row.id);
  const bool installed = config::is_regular_file(config::joined(folder, row.file));
  return {row.id,
          row.name,
          row.size,
          installed,
          installed ? std::optional(config::joined_path_text(folder, row.file)) : std::nullopt,
          kit::text::to_utf8_lossy(folder.native())};
}

// The unchecked dereference holds because a listing without an id has no error path in the
// template. Adding one there means changing this overload as well.
config::Inventory list_local_models(const ModelStore& store) { return *list_local_models(store, std::nullopt); }

config::ConfigResult<config::Inventory> list_local_models(const ModelStore& store,
                                                          std::optional<std::string_view> model_id) {
  return config::list<Manifest>(
      catalog(), store, model_id, [](const ModelStore& s, const Manifest& m) { return inventory_record(s, m); },
      manifest);
}

}  // namespace brask::local::models

namespace brask::decision::local {

config::InventoryRecord inventory_record(const ModelStore& store, const Manifest& row) {
  const auto& folder = store.directory_for(row.id);
  // One missing file is enough to make the model not installed, and the rest are then not
  // examined.
  bool installed = true;
  for (const auto& file : row.files) {
    if (!config::is_regular_file(config::joined(folder, file.file))) {
      installed = false;
      break;
    }
  }
  // A row without an entry file falls back to its id, so id "m" reports "m.onnx" in the model's
  // folder.
  const std::string entry = row.entry_file ? *row.entry_file : row.id + ".onnx";
  return {row.id,
          row.name,
          row.size,
          installed,
          installed ? std::optional(config::joined_path_text(folder, entry)) : std::nullopt,
          kit::text::to_utf8_lossy(folder.native())};
}

config::ConfigResult<config::Inventory> list_decision_models(const ModelStore& store,
                                                             std::optional<std::string_view> model_id) {
  return config::list<Manifest>(
      catalog(), store, model_id, [](const ModelStore& s, const Manifest& m) { return inventory_record(s, m); },
      manifest);
}

}  // namespace brask::decision::local
