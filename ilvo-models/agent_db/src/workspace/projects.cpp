/*
 * Brings the projects saved in the workspace document in line with the project tables. The tables
 * decide which projects exist, their order, names, models and groups; the document keeps supplying
 * the rest, such as chats and session order. Two small helpers give SQL and JSON failures the
 * common workspace prefix.
 */
#include "ilvo/models/workspace/projects.h"

#include <algorithm>
#include <map>
#include <set>

#include "../agent/migration_support.h"
#include "ilvo/models/agent/projects.h"
#include "ilvo/models/agent/schema.h"

namespace ilvo::models::workspace {
namespace {

constexpr std::string_view kPrefix = "Could not persist or restore workspace: ";

using kit::sqlite::Connection;

// Lists the groups of a project that hold at least one session without an archive entry; a group
// that is empty or wholly archived is left out.
Result<std::vector<std::string>> open_groups(Connection& db, const std::string& project_id) {
  auto stmt = db.prepare(
      "SELECT session_id FROM browser_profiles WHERE project_id=?1 AND EXISTS(SELECT 1 FROM browser_sessions s WHERE "
      "s.group_id=browser_profiles.id AND NOT EXISTS(SELECT 1 FROM archived_sessions a WHERE a.session_id=s.id)) "
      "ORDER BY id");
  if (!stmt) return std::unexpected(workspace_sql_error(stmt.error()));
  if (auto b = stmt->bind(1, project_id); !b) return std::unexpected(workspace_sql_error(b.error()));
  return agent::collect_column<std::string>(*stmt, 0, workspace_sql_error);
}

// The stored projects in listing order; a row deleted before its load is skipped.
Result<std::vector<agent::StoredProject>> stored_projects(Connection& db) {
  auto ids = agent::list_project_ids(db);
  if (!ids) return std::unexpected(ids.error());
  std::vector<agent::StoredProject> out;
  for (const auto& id : *ids) {
    auto project = agent::load_project(db, id);
    if (!project && agent::is_project_not_found(project.error())) continue;
    if (!project) return std::unexpected(project.error());
    out.push_back(std::move(*project));
  }
  return out;
}

}  // namespace

Error workspace_sql_error(const kit::sqlite::SqliteError& cause) { return agent::prefixed(kPrefix, cause); }

Error workspace_json_error(const kit::json::Error& cause) {
  return Error::message(std::string(kPrefix) + cause.to_string());
}

// Takes the projects out of the state before anything can fail, so after an error the state has
// lost them and must be discarded.
Result<void> reconcile_workspace_projects(Connection& db, WorkspaceState& state) {
  std::map<std::string, WorkspaceProjectState, std::less<>> by_id;
  // Of two saved entries with one id, the later wins.
  for (auto& p : state.projects) by_id.insert_or_assign(p.project.id, std::move(p));
  state.projects.clear();

  auto rows = stored_projects(db);
  if (!rows) return std::unexpected(rows.error());
  std::vector<WorkspaceProjectState> rebuilt;
  for (auto& row : *rows) {
    WorkspaceProjectState entry;
    if (auto it = by_id.find(row.id); it != by_id.end()) {
      entry = std::move(it->second);
      // What is still in the map at the end has no stored project and vanishes with it.
      by_id.erase(it);
    } else {
      WorkspaceProject fresh;
      fresh.id = row.id;
      entry = project_state(std::move(fresh));
    }
    auto& p = entry.project;
    p.name = std::move(row.name);
    // Cleared first so that a row without a model does not keep the one from the document.
    p.model.reset();
    if (row.model) {
      auto model = parse_workspace_project_model(*row.model);
      if (!model) return std::unexpected(Error::message(model.error().to_string()));
      p.model = std::move(*model);
    }
    auto groups = open_groups(db, p.id);
    if (!groups) return std::unexpected(groups.error());
    p.groupIDs = std::move(*groups);
    const std::set<std::string, std::less<>> open(row.sessions.begin(), row.sessions.end());
    // Filters without reordering or adding: a saved order of 3, 1, 2 with sessions 1 and 3 in the
    // row becomes 3, 1.
    std::erase_if(p.sessionOrder, [&](const std::string& s) { return !open.contains(s); });
    rebuilt.push_back(std::move(entry));
  }
  state.projects = std::move(rebuilt);
  const auto& selected = state.selectedProjectID;
  // The default id is set without a lookup; validate_workspace_state fails if no such project is
  // listed.
  if (!selected || std::ranges::none_of(state.projects, [&](const auto& e) { return e.project.id == *selected; }))
    state.selectedProjectID = std::string(agent::default_project_id);
  return {};
}

}  // namespace ilvo::models::workspace
