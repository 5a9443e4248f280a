// Projects: groups of browser session groups. The storage comes into being
// once per database (`migrate_projects`, run by the column pass), takes over
// the projects older builds kept in the workspace record, and is read back
// with each project's open browser sessions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "kit/json/value.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

inline constexpr std::string_view default_project_id = "ProjectDefault";
inline constexpr std::string_view project_not_found_code = "PROJECT_NOT_FOUND";

struct StoredProject {
  std::string id;
  std::string name;
  std::optional<kit::json::Value> model;
  std::vector<std::string> sessions;  // "Session<n>", ascending, archived ones left out
  friend bool operator==(const StoredProject&, const StoredProject&) = default;
};

// 1 to 128 ASCII letters, digits, '-' or '_'; nothing is trimmed.
Result<std::string> validate_project_id(std::string_view id);
// A JSON string, trimmed of Unicode white space: 1 to 512 bytes without
// control characters.
Result<std::string> validate_project_name(const kit::json::Value& name);
// Null (or a missing key, passed as null) gives none; an object gives
// {model_id, effort, speed?} with effort "medium" by default.
Result<std::optional<kit::json::Value>> parse_project_model(const kit::json::Value* model);

// The default project first, then by name, then by id (binary order). A
// project deleted between the listing and its load fails the listing with
// PROJECT_NOT_FOUND.
Result<std::vector<StoredProject>> list_projects(kit::sqlite::Connection& db);
// The ids alone, in listing order.
Result<std::vector<std::string>> list_project_ids(kit::sqlite::Connection& db);
// A missing row is the Rpc error PROJECT_NOT_FOUND "Project <id> was not found".
Result<StoredProject> load_project(kit::sqlite::Connection& db, std::string_view id);
// True for the error `load_project` gives for a missing row.
bool is_project_not_found(const Error& e);

Result<void> migrate_projects(kit::sqlite::Connection& db);
// A project of the workspace document that could not be imported: its id
// (none when it has no text id) and why.
struct SetAsideProject {
  std::optional<std::string> id;
  std::string reason;
};
// Imports the workspace document's projects into the projects table. A
// project that fails its checks fails the import, unless `set_aside` is
// given: it then stays out, its groups keep the default project, as a
// missing project's do, and it is named there.
Result<void> import_workspace_projects(kit::sqlite::Connection& db, std::vector<SetAsideProject>* set_aside = nullptr);

}  // namespace ilvo::models::agent
