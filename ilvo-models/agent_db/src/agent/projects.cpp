/*
 * Keeps projects in the agent database: it checks their IDs, names and models, loads them with
 * their sessions, and moves them out of the workspace's JSON document into a table of their own.
 * The migration creates the schema and runs the import inside one savepoint, so a failure undoes
 * both. The import uses the same validators that are open to other callers, and it separates a
 * project that is refused from a database that fails. Loading joins sessions to a project through
 * the browser profile that owns them.
 */
#include "ilvo/models/agent/projects.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ilvo/models/agent/schema.h"
#include "ilvo/models/json_fields.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "migration_support.h"
#include "schema_sql.h"
#include "text_rules.h"

namespace ilvo::models::agent {

namespace {

using kit::json::Value;
using kit::sqlite::Connection;

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Matched exactly, including case. parse_project_model falls back to "medium" here and to
// "standard" among the speeds, so those two entries must stay.
constexpr std::array<std::string_view, 7> efforts{"none", "minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 3> speeds{"flex", "standard", "priority"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, const std::string& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A member that is present and not null.
const Value* present(const kit::json::Object& o, std::string_view key) {
  // Treats a member set to null like a missing one, so {"effort": null} gets the default instead
  // of a type error.
  const Value* v = o.find(key);
  return v && !v->is_null() ? v : nullptr;
}

Error db_error(const kit::sqlite::SqliteError& e) { return browser_sessions_error(e); }

Result<void> run(Connection& db, std::string_view sql) {
  if (auto r = db.execute_batch(sql); !r) return std::unexpected(db_error(r.error()));
  return {};
}

}  // namespace

// The length is in bytes, which equals characters since only ASCII passes.
Result<std::string> validate_project_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), is_id_char))
    return std::unexpected(Error::message("Project ID must contain 1–128 letters, digits, hyphens, or underscores"));
  return std::string(id);
}

Result<std::string> validate_project_name(const Value& name) {
  if (!name.is_string()) return std::unexpected(Error::message("Project name must be a string"));
  // The limits apply to the trimmed name, which is also what is returned: "  Work  " becomes the 4
  // bytes "Work". The 512 counts bytes, so a name in a multi-byte script reaches it with fewer
  // characters.
  const auto trimmed = kit::text::trim(name.as_string());
  if (trimmed.empty() || trimmed.size() > 512 || has_control_character(trimmed))
    return std::unexpected(Error::message("Project name must contain 1–512 bytes without control characters"));
  return std::string(trimmed);
}

// Returns an empty optional for a missing or null model, which clears the choice, and otherwise an
// object with the three members filled in. {"model_id": "m"} becomes model_id "m", effort
// "medium", speed "standard".
Result<std::optional<Value>> parse_project_model(const Value* model) {
  if (!model || model->is_null()) return std::optional<Value>();
  const auto* object = model->if_object();
  if (!object) return std::unexpected(Error::message("Project model must be an object or null"));
  static constexpr std::array<std::string_view, 3> keys{"model_id", "effort", "speed"};
  // Unknown members are refused rather than dropped, so a misspelled "efort" is reported instead
  // of quietly giving the default.
  if (auto r = reject_unsupported_fields(*object, keys, "Project model"); !r) return std::unexpected(r.error());
  const Value* model_id = present(*object, "model_id");
  if (!model_id || !model_id->is_string() || model_id->as_string().size() > 512 || is_blank(model_id->as_string()) ||
      has_control_character(model_id->as_string()))
    return std::unexpected(Error::message("Project model_id is required"));
  const Value* effort = present(*object, "effort");
  if (effort && !effort->is_string()) return std::unexpected(Error::message("Project effort must be a string"));
  const Value* speed = present(*object, "speed");
  if (speed && !speed->is_string()) return std::unexpected(Error::message("Project speed must be a string"));
  const std::string effort_text = effort ? effort->as_string() : "medium";
  const std::string speed_text = speed ? speed->as_string() : "standard";
  if (!one_of(efforts, effort_text) || !one_of(speeds, speed_text))
    return std::unexpected(Error::message("Invalid Project reasoning effort or speed"));
  return std::optional<Value>(
      Value(kit::json::Object{{"model_id", *model_id}, {"effort", effort_text}, {"speed", speed_text}}));
}

// Recognizes the error load_project returns for a missing row by its code, so callers need not
// compare message text. Other failures, such as a malformed ID, give false.
bool is_project_not_found(const Error& e) {
  const auto* rpc = e.get_if<Error::Rpc>();
  return rpc && rpc->id == project_not_found_code;
}

// Runs two queries, one for the project row and one for its sessions, with no transaction of its
// own. A caller that needs both from the same state must hold one around the call.
Result<StoredProject> load_project(Connection& db, std::string_view id) {
  // A malformed ID is refused here without touching the database, and so gives a different error
  // from a well-formed ID that has no row.
  auto checked = validate_project_id(id);
  if (!checked) return std::unexpected(checked.error());
  StoredProject project;
  project.id = std::move(*checked);
  std::optional<std::string> model_text;
  {
    auto stmt = db.prepare("SELECT name,model_json FROM projects WHERE id=?1");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    if (auto b = stmt->bind(1, project.id); !b) return std::unexpected(db_error(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error(row.error()));
    // A step that works but yields no row means that the project does not exist; this is the error
    // is_project_not_found looks for.
    if (!*row)
      return std::unexpected(
          Error::rpc(std::string(project_not_found_code), "Project " + project.id + " was not found", false));
    auto name = stmt->get<std::string>(0);
    // model_json may be NULL, meaning no model was chosen, whereas a NULL name is an error.
    auto model = stmt->get<std::optional<std::string>>(1);
    if (!name) return std::unexpected(db_error(name.error()));
    if (!model) return std::unexpected(db_error(model.error()));
    project.name = std::move(*name);
    model_text = std::move(*model);
  }
  {
    // Archived sessions are left out. The order follows the raw id, not the text with the
    // "Session" prefix.
    auto stmt = db.prepare(
        "SELECT 'Session' || tab.id FROM browser_sessions tab JOIN browser_profiles owner ON owner.id=tab.group_id "
        "WHERE owner.project_id=?1 AND NOT EXISTS(SELECT 1 FROM archived_sessions a WHERE a.session_id=tab.id) "
        "ORDER BY tab.id");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    if (auto b = stmt->bind(1, project.id); !b) return std::unexpected(db_error(b.error()));
    auto sessions = collect_column<std::string>(*stmt, 0, db_error);
    if (!sessions) return std::unexpected(sessions.error());
    project.sessions = std::move(*sessions);
  }
  // The stored text is only parsed, not passed through parse_project_model again, so the checks
  // have to happen before a model is written.
  if (model_text) {
    auto model = kit::json::from_text<Value>(*model_text);
    if (!model) return std::unexpected(Error::json(model.error()));
    project.model = std::move(*model);
  }
  return project;
}

Result<std::vector<std::string>> list_project_ids(Connection& db) {
  // The default project comes first whatever its name is, then the rest by name. The id at the end
  // settles equal names, so the order is stable between calls.
  auto stmt = db.prepare("SELECT id FROM projects ORDER BY CASE WHEN id='ProjectDefault' THEN 0 ELSE 1 END,name,id");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  return collect_column<std::string>(*stmt, 0, db_error);
}

// Loads each project separately: with 3 projects that is 1 + 3 × 2 = 7 queries. The order of the
// ids is kept, and one project that can't be loaded, for example because its model text is not
// JSON, fails the whole list.
Result<std::vector<StoredProject>> list_projects(Connection& db) {
  auto ids = list_project_ids(db);
  if (!ids) return std::unexpected(ids.error());
  std::vector<StoredProject> projects;
  projects.reserve(ids->size());
  for (const auto& id : *ids) {
    auto project = load_project(db, id);
    if (!project) return std::unexpected(project.error());
    projects.push_back(std::move(*project));
  }
  return projects;
}

namespace {

// One project of the workspace document into the projects table, with its
// groups. A project its own checks refuse gives that refusal as its value
// and changes nothing; a database error is the error.
Result<std::optional<Error>> import_project(Connection& db, const Value& project, std::optional<std::string>& id_text) {
  using Refusal = std::optional<Error>;
  const Value* id_value = project.find("id");
  if (!id_value || !id_value->is_string()) return Refusal(Error::message("Stored Project is missing its ID"));
  // Set before validation so that the caller can name the project even when this very ID is
  // refused. It stays empty only when the ID is missing or not a string.
  id_text = id_value->as_string();
  auto id = validate_project_id(id_value->as_string());
  if (!id) return Refusal(id.error());
  const Value* name_value = project.find("name");
  // A missing name is passed on as a default Value, leaving the validator to refuse it.
  auto name = validate_project_name(name_value ? *name_value : Value());
  if (!name) return Refusal(name.error());
  // Only the default project is renamed, and only from exactly "Default"; a name the user gave it
  // is kept.
  if (*id == default_project_id && *name == "Default") *name = "Default Project";
  auto model = parse_project_model(project.find("model"));
  if (!model) return Refusal(model.error());
  std::optional<std::string> model_text;
  if (*model) model_text = kit::json::to_text(**model);
  // The refusals lie above this write, which is why a refused project leaves no trace. An existing
  // row with the same ID gets the new name and model, so the import can run over projects already
  // in the table. An empty model_text is stored as NULL.
  if (auto r = db.execute("INSERT INTO projects(id,name,model_json) VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                          "name=excluded.name,model_json=excluded.model_json",
                          *id, *name, model_text);
      !r)
    return std::unexpected(db_error(r.error()));
  // A project without a group list is still a complete import; it just owns no groups.
  const Value* groups = project.find("groupIDs");
  if (!groups || !groups->is_array()) return Refusal();
  // Groups are found by browser_profiles.session_id. An ID without a matching profile updates no
  // rows and is no error, and a group listed by two projects ends with the one imported last.
  for (const auto& group : groups->as_array()) {
    std::optional<std::string> group_id;
    // For an entry that is not a string, group_id stays empty and binds as NULL. In SQL
    // "session_id = NULL" is never true, so the entry is skipped.
    if (group.is_string()) group_id = group.as_string();
    if (auto r = db.execute("UPDATE browser_profiles SET project_id=?1 WHERE session_id=?2", *id, group_id); !r)
      return std::unexpected(db_error(r.error()));
  }
  return Refusal();
}

}  // namespace

// With a `set_aside` list, refused projects are collected there with their ID and reason, and the
// import goes on. With a null pointer the first refusal ends it as an error. Projects written
// before that point stay written unless the caller rolls back, as migrate_projects does.
Result<void> import_workspace_projects(Connection& db, std::vector<SetAsideProject>* set_aside) {
  auto text = db.query_one<std::optional<std::string>>("SELECT projects_json FROM workspace WHERE id = 1");
  if (!text) return std::unexpected(db_error(text.error()));
  // The outer optional is empty when there is no workspace row, the inner one when its column is
  // NULL. Either way there are no projects to import, but the two updates below still run.
  if (*text && **text) {
    auto record = kit::json::from_text<Value>(***text);
    if (!record) return std::unexpected(Error::json(record.error()));
    const Value* projects = record->find("projects");
    if (projects && projects->is_array()) {
      for (const auto& project : projects->as_array()) {
        std::optional<std::string> id;
        // Two kinds of failure come back: an error is the database's and stops the import, while a
        // value holding an Error is a refused project.
        auto refusal = import_project(db, project, id);
        if (!refusal) return std::unexpected(refusal.error());
        if (!*refusal) continue;
        if (!set_aside) return std::unexpected(**refusal);
        set_aside->push_back({std::move(id), (*refusal)->render_for_stderr()});
      }
    }
  }
  // The first session of a group takes the group's name unless that name is
  // one of the automatic ones.
  if (auto r = run(db,
                   "UPDATE browser_sessions SET name=(SELECT owner.name FROM browser_profiles owner WHERE "
                   "owner.id=browser_sessions.group_id) WHERE name IS NULL AND id=(SELECT MIN(member.id) FROM "
                   "browser_sessions member WHERE member.group_id=browser_sessions.group_id) AND EXISTS(SELECT 1 FROM "
                   "browser_profiles owner WHERE owner.id=browser_sessions.group_id AND owner.name NOT IN "
                   "('Group'||owner.id,'Session'||owner.id,owner.session_profile_name||owner.id))");
      !r)
    return r;
  // Links a profile to its source by name, ignoring ASCII case. Without a match the subquery gives
  // NULL and the column stays as it was, and links already set are not touched.
  return run(db,
             "UPDATE browser_profiles SET source_profile_id=(SELECT uuid FROM session_profiles WHERE "
             "name=browser_profiles.session_profile_name COLLATE NOCASE) WHERE source_profile_id IS NULL");
}

Result<void> migrate_projects(Connection& db) {
  auto columns = table_columns(db, "browser_profiles");
  if (!columns) return std::unexpected(columns.error());
  // The project_id column marks the migration as done, so calling this again is harmless and does
  // nothing.
  if (columns->contains("project_id")) return {};
  // A savepoint, unlike BEGIN, also works when the caller already has a transaction open.
  if (auto r = run(db, "SAVEPOINT ilvo_project_mutation"); !r) return r;
  // The lambda is called at once; it gathers both steps into one result, so there is a single
  // place that decides between release and rollback.
  auto work = [&]() -> Result<void> {
    if (auto r = run(db, sql::projects); !r) return r;
    return import_workspace_projects(db);
  }();
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE must follow. The
  // result of this cleanup is ignored so that the caller gets the error that caused it.
  if (!work) {
    (void)db.execute_batch("ROLLBACK TO ilvo_project_mutation; RELEASE ilvo_project_mutation");
    return work;
  }
  return run(db, "RELEASE ilvo_project_mutation");
}

}  // namespace ilvo::models::agent
