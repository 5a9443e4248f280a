/*
 * Builds the agent's SQLite schema and checks that a database has exactly the tables and columns
 * this program expects. `create_schema` runs the shared SQL batches, then the column and model
 * steps, and records the version last, so the order of its calls matters.
 * `validate_schema_columns` reads the live names through `list_tables` and `table_columns` and
 * compares them with `required` in both directions: an extra name fails just as a missing one
 * does. No state is kept between calls, and the first failing step ends a function with its Error.
 * A change to the SQL texts needs a matching change to the lists here.
 */
#include "ilvo/models/agent/schema.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "ilvo/models/agent/migrations.h"
#include "migration_support.h"
#include "schema_sql.h"

namespace ilvo::models::agent {

namespace {

using kit::sqlite::Connection;
using kit::sqlite::SqliteError;

Error wrapped(std::string_view prefix, const SqliteError& e) { return prefixed(prefix, e); }

// The separator goes in only once `out` has text, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// "missing a, b and contains unsupported c"
std::string describe(const std::vector<std::string>& missing, const std::vector<std::string>& unsupported) {
  std::string out;
  if (!missing.empty()) out = "missing " + joined(missing);
  if (!unsupported.empty()) {
    // " and " is needed only when the missing part was written. With nothing missing and one extra
    // name x, the text is just "contains unsupported x".
    if (!out.empty()) out += " and ";
    out += "contains unsupported " + joined(unsupported);
  }
  return out;
}

using Cols = std::string_view;
// Validation tests these lists by membership, so their order only affects the order of names in a
// message. The array size must match the entries: with too few, the rest become empty names, and
// validation would then report a missing column without a name.
constexpr std::array<Cols, 3> archived_sessions_cols{"session_id", "archived_at", "page_json"};
constexpr std::array<Cols, 3> projects_cols{"id", "name", "model_json"};
// `name` is not in the CREATE TABLE text of browser_sessions; the projects batch adds it with
// ALTER TABLE.
constexpr std::array<Cols, 4> browser_sessions_cols{"id", "group_id", "created_at", "name"};
constexpr std::array<Cols, 3> providers_cols{"id", "position", "payload"};
constexpr std::array<Cols, 2> registry_cols{"id", "default_connection_id"};
constexpr std::array<Cols, 2> provider_migrations_cols{"id", "payload"};
constexpr std::array<Cols, 2> model_locations_cols{"model_id", "directory"};
constexpr std::array<Cols, 5> workspace_cols{"id", "revision", "selected_session_id", "global_chat_json",
                                             "projects_json"};
constexpr std::array<Cols, 15> workspace_sessions_cols{"session_id",      "position",
                                                       "is_closed",       "last_url",
                                                       "network_paused",  "bottom_panel",
                                                       "chat_presented",  "selected_tool",
                                                       "usage_json",      "selected_conversation_id",
                                                       "next_sequence",   "last_opened_at",
                                                       "viewport_preset", "user_agent_override",
                                                       "page_tabs_json"};
constexpr std::array<Cols, 8> chat_conversations_cols{"id",
                                                      "session_id",
                                                      "position",
                                                      "title",
                                                      "draft",
                                                      "scroll_message_id",
                                                      "chat_configuration_json",
                                                      "mention_draft_json"};
constexpr std::array<Cols, 8> chat_messages_cols{
    "id",      "conversation_id",     "position",      "role",
    "content", "completed_work_json", "decision_json", "reference_context"};
constexpr std::array<Cols, 2> recovery_reports_cols{"id", "report_json"};
constexpr std::array<Cols, 12> requests_cols{"id",
                                             "started_at",
                                             "completed_at",
                                             "status",
                                             "requested_url",
                                             "session_id",
                                             "final_url",
                                             "output_path",
                                             "bytesize",
                                             "proxy_upload_bytes",
                                             "proxy_download_bytes",
                                             "error"};
constexpr std::array<Cols, 5> events_cols{"id", "request_id", "created_at", "event", "payload_json"};
constexpr std::array<Cols, 9> proxies_cols{
    "id",      "uuid", "name", "upstream_host", "upstream_port", "provider_json", "locale", "detect_exit_locale",
    "tls_json"};
// The CREATE TABLE text in `sql::request_log` gives 24 of these 29 columns. The other five,
// project_id, source_profile_id, storage_id, session_revision and proxy_keepalive_enabled, are
// added later by ALTER TABLE, so a database that has only run that batch does not pass validation.
constexpr std::array<Cols, 29> browser_profiles_cols{"project_id",
                                                     "source_profile_id",
                                                     "asset_cache_profile_id",
                                                     "asset_cache_json",
                                                     "id",
                                                     "session_id",
                                                     "name",
                                                     "explicit_group_id",
                                                     "session_profile_name",
                                                     "session_profile_data_id",
                                                     "proxy_id",
                                                     "adblock_enabled",
                                                     "image_blocking_mode",
                                                     "image_size_limit_kb",
                                                     "fingerprint_profile_json",
                                                     "http_rules_json",
                                                     "storage_generation",
                                                     "storage_id",
                                                     "session_revision",
                                                     "fingerprint_updated_at",
                                                     "fingerprint_generation",
                                                     "default_model_json",
                                                     "initial_viewport_preset",
                                                     "proxy_session_id",
                                                     "proxy_session_state_json",
                                                     "proxy_keepalive_enabled",
                                                     "inactivity_timeout_seconds",
                                                     "last_activity_at",
                                                     "created_at"};
constexpr std::array<Cols, 18> session_profiles_cols{"color",
                                                     "asset_cache_json",
                                                     "id",
                                                     "uuid",
                                                     "name",
                                                     "proxy_id",
                                                     "adblock_enabled",
                                                     "image_blocking_mode",
                                                     "image_size_limit_kb",
                                                     "includes_cookies",
                                                     "includes_passwords",
                                                     "fingerprint_profile_json",
                                                     "default_model_json",
                                                     "setup_json",
                                                     "starting_url",
                                                     "viewport_preset",
                                                     "http_rules_json",
                                                     "created_at"};

// The full set of tables a valid database may hold. A new table needs an entry here as well as its
// SQL, or validation rejects the database as containing an unsupported table. SQLite's internal
// tables stay out of the list because `list_tables` filters them. When several tables have wrong
// columns, the order here decides which one is reported.
constexpr std::array<RequiredTable, 17> required{{
    {"archived_sessions", archived_sessions_cols},
    {"projects", projects_cols},
    {"browser_sessions", browser_sessions_cols},
    {"providers", providers_cols},
    {"registry", registry_cols},
    {"provider_migrations", provider_migrations_cols},
    {"model_locations", model_locations_cols},
    {"workspace", workspace_cols},
    {"workspace_sessions", workspace_sessions_cols},
    {"chat_conversations", chat_conversations_cols},
    {"chat_messages", chat_messages_cols},
    {"recovery_reports", recovery_reports_cols},
    {"requests", requests_cols},
    {"events", events_cols},
    {"proxies", proxies_cols},
    {"browser_profiles", browser_profiles_cols},
    {"session_profiles", session_profiles_cols},
}};

}  // namespace

Result<void> configure_connection(Connection& db) {
  if (auto r = db.execute_batch("PRAGMA foreign_keys = ON;"); !r)
    return std::unexpected(Error::message("Could not enable foreign keys: " + r.error().message));
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails as busy.
  if (auto r = db.set_busy_timeout(std::chrono::seconds(5)); !r)
    return std::unexpected(Error::message("Could not set the busy timeout: " + r.error().message));
  return {};
}

// The common wrapper for SQLite failures in the session steps. The prefix is the same for all of
// them, so only the cause tells one failing statement from another.
Error browser_sessions_error(const SqliteError& cause) { return wrapped("Could not access browser sessions: ", cause); }

Result<std::set<std::string>> list_tables(Connection& db) {
  constexpr std::string_view prefix = "Could not inspect Ilvo tables: ";
  // AUTOINCREMENT makes SQLite create sqlite_sequence, which validation would report as
  // unsupported without this name filter. Only tables are listed, so a missing index or trigger
  // goes unnoticed by callers.
  auto stmt = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!stmt) return std::unexpected(wrapped(prefix, stmt.error()));
  auto names = collect_column<std::string>(*stmt, 0, [&](const SqliteError& e) { return wrapped(prefix, e); });
  if (!names) return std::unexpected(names.error());
  return std::set<std::string>(names->begin(), names->end());
}

Result<std::set<std::string>> table_columns(Connection& db, std::string_view table) {
  // Two prefixes keep the stages apart in messages: "inspect" for preparing the statement, "read"
  // for fetching its rows.
  const std::string inspect = "Could not inspect " + std::string(table) + " schema: ";
  const std::string read = "Could not read " + std::string(table) + " schema: ";
  auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(wrapped(inspect, stmt.error()));
  if (stmt->parameter_count() != 0) return std::unexpected(Error::message(inspect + "the statement takes parameters"));
  // In the rows of table_info, column 0 is the position and column 1 the column's name.
  auto names = collect_column<std::string>(*stmt, 1, [&](const SqliteError& e) { return wrapped(read, e); });
  if (!names) return std::unexpected(names.error());
  return std::set<std::string>(names->begin(), names->end());
}

Result<std::int64_t> read_schema_version(Connection& db) {
  // SQLite reports 0 until a version has been written, so a new database reads as version 0.
  auto v = db.query_one<std::int64_t>("PRAGMA user_version");
  if (!v) return std::unexpected(wrapped("Could not read Ilvo schema version: ", v.error()));
  return v->value_or(0);
}

// Opens no transaction of its own: unless the caller holds one, a failure part way leaves the
// earlier steps in place.
Result<void> create_schema(Connection& db) {
  if (auto r = db.execute_batch(sql::request_log); !r)
    return std::unexpected(wrapped("Could not initialize Ilvo request log: ", r.error()));
  if (auto r = db.execute_batch(sql::recovery_reports); !r)
    return std::unexpected(wrapped("Could not create recovery history: ", r.error()));
  // Must follow the request log batch, because one trigger here is attached to browser_profiles,
  // and SQLite cannot create a trigger on a table that does not exist.
  if (auto r = db.execute_batch(sql::workspace); !r)
    return std::unexpected(wrapped("Could not persist or restore workspace: ", r.error()));
  if (auto r = apply_column_migrations(db); !r) return r;
  if (auto r = ensure_chat_reference_columns(db); !r) return r;
  if (auto r = ensure_models_storage(db); !r) return r;
  // Has to stay last. The recovery batch above sets user_version to 14, and an error in any step
  // returns before 53 is recorded, so an unfinished run is not marked as current.
  if (auto r = db.execute_batch("PRAGMA user_version = 53;"); !r)
    return std::unexpected(wrapped("Could not record Ilvo schema version: ", r.error()));
  return {};
}

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const RequiredTable> required_tables() { return required; }

// Compares names only; column types, defaults, constraints, indexes and triggers are not checked.
// All table differences are gathered into one message, while column differences stop at the first
// table that has any. A database without projects but with an extra table notes fails with
// "missing projects and contains unsupported notes", followed by the advice.
Result<void> validate_schema_columns(Connection& db, std::string_view database_path) {
  const std::string advice =
      ". Restore a compatible backup or reset " + std::string(database_path) + " before restarting Ilvo.";
  auto tables = list_tables(db);
  if (!tables) return std::unexpected(tables.error());
  std::vector<std::string> missing, unsupported;
  for (const auto& t : required)
    if (!tables->contains(std::string(t.name))) missing.emplace_back(t.name);
  for (const auto& name : *tables)
    if (std::none_of(required.begin(), required.end(), [&](const RequiredTable& t) { return t.name == name; }))
      unsupported.push_back(name);
  // `missing` follows the order of `required` and needs sorting; `unsupported` was filled from a
  // std::set and is already in order.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty() || !unsupported.empty())
    return std::unexpected(
        Error::message("Ilvo database tables are not current: " + describe(missing, unsupported) + advice));
  // Reached only when the table names match exactly, so an empty column set from a table that does
  // not exist cannot turn up here.
  for (const auto& t : required) {
    auto columns = table_columns(db, t.name);
    if (!columns) return std::unexpected(columns.error());
    missing.clear();
    unsupported.clear();
    // Missing columns are named in the order of their list, unsupported ones alphabetically, as
    // the set yields them.
    for (auto c : t.columns)
      if (!columns->contains(std::string(c))) missing.emplace_back(c);
    for (const auto& c : *columns)
      if (std::find(t.columns.begin(), t.columns.end(), c) == t.columns.end()) unsupported.push_back(c);
    if (!missing.empty() || !unsupported.empty())
      return std::unexpected(Error::message("Ilvo database schema is not current: " + std::string(t.name) + " " +
                                            describe(missing, unsupported) + advice));
  }
  return {};
}

}  // namespace ilvo::models::agent
