/*
 * Reports the local model catalog as JSON, one row per catalog entry, with the install state read
 * from disk on each call.
 */
#include "brask/config/local_inventory.h"

#include <system_error>

namespace brask::local::models {

kit::json::Value list_local_models(const ModelStore& store) {
  kit::json::Array rows;
  for (const auto& row : catalog()) {
    const auto& directory = store.directory_for(row.id);
    const auto path = directory / row.file;
    std::error_code ec;
    // The error_code overload does not throw for a filesystem error. It returns false, so a file
    // that cannot be examined is listed as not installed with a null path.
    const bool installed = std::filesystem::is_regular_file(path, ec);
    kit::json::Object o;
    o.insert_or_assign("id", row.id);
    o.insert_or_assign("name", row.name);
    o.insert_or_assign("size", row.size);
    o.insert_or_assign("installed", installed);
    o.insert_or_assign("path", installed ? kit::json::Value(path.string()) : kit::json::Value(nullptr));
    o.insert_or_assign("directory", directory.string());
    rows.push_back(std::move(o));
  }
  kit::json::Object out;
  out.insert_or_assign("models", std::move(rows));
  return out;
}

}  // namespace brask::local::models
