// Which catalog models are installed in a model store, and where: one record
// per model, from nothing but the presence of its files (sizes and digests
// are not compared; partial downloads carry other names and never count).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/decision_models.h"
#include "brask/config/error.h"
#include "brask/config/local_models.h"
#include "kit/json/record.h"

namespace brask::config {

struct InventoryRecord {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  bool installed = false;
  std::optional<std::string> path;  // the main file, when installed
  std::string directory;            // where the files are or would be

  friend bool operator==(const InventoryRecord&, const InventoryRecord&) = default;
};

struct Inventory {
  std::vector<InventoryRecord> models;  // catalog order
};

// The folder and file joined as text: a "/" between them unless the folder
// ends with one. Bytes that are not UTF-8 show as U+FFFD.
std::string joined_path_text(const std::filesystem::path& folder, std::string_view file);

}  // namespace brask::config

namespace brask::local::models {

// The record of one row: installed when store.directory_for(id)/file is a
// regular file (links followed).
config::InventoryRecord inventory_record(const ModelStore& store, const Manifest& row);

// Every catalog row, in catalog order. Reads no file content; cannot fail.
config::Inventory list_local_models(const ModelStore& store);

// Only `model_id` when given ("Unknown Brask local model: {id}"), else every row.
config::ConfigResult<config::Inventory> list_local_models(const ModelStore& store,
                                                          std::optional<std::string_view> model_id);

}  // namespace brask::local::models

namespace brask::decision::local {

// Installed when every file of the row is a regular file in the model's
// folder (a row without files counts as installed); the path is the entry
// file, else "{id}.onnx".
config::InventoryRecord inventory_record(const ModelStore& store, const Manifest& row);

// Only `model_id` when given ("Unknown local decision model: {id}"), else
// every row in catalog order.
config::ConfigResult<config::Inventory> list_decision_models(const ModelStore& store,
                                                             std::optional<std::string_view> model_id);

}  // namespace brask::decision::local

template <>
inline constexpr auto kit::json::record<brask::config::InventoryRecord> = [] {
  using namespace kit::json;
  using R = brask::config::InventoryRecord;
  return Record{"InventoryRecord",
                field("id", &R::id),
                field("name", &R::name),
                field("size", &R::size),
                field("installed", &R::installed),
                field("path", &R::path),
                field("directory", &R::directory)};
}();

template <>
inline constexpr auto kit::json::record<brask::config::Inventory> = [] {
  using namespace kit::json;
  using I = brask::config::Inventory;
  return Record{"Inventory", field("models", &I::models)};
}();
