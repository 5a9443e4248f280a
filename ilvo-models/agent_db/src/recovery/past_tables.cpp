/*
 * Answers what a table of this database looked like at a given schema version, from one hand-kept
 * history of columns and the versions that had them. One lookup goes by version and rebuilds the
 * tables as they stood then. Another takes a list of column names in a given order and attaches
 * types, defaults and the rowid position, and a third returns just one column's default. They all
 * read the same constant list, built on first use, and hand back owned strings, so callers keep no
 * views into it. Column order matters throughout, because the position of a column in a result is
 * its index there.
 */
#include "ilvo/models/recovery/salvage.h"

#include <algorithm>
#include <vector>

namespace ilvo::models::recovery {

namespace {

// One column's declaration together with its lifetime. The views point at string literals in the
// list below, so they stay valid for the whole run; a name built at run time must not be stored
// here.
struct PastColumn {
  std::string_view name, declared_type;
  bool not_null;
  // SQL source text, not a value: a text default keeps its own quotes, so 'none' is held with the
  // apostrophes and 0 as the bare digit. Empty means the column has no default, which differs from
  // a default of ''.
  std::optional<std::string_view> default_sql;
  // Both ends are inclusive, so 3 to 12 covers version 12 but not 13.
  std::int64_t first, last;  // the versions that had the column; last 0: still current
};

// Columns stay in list order, and past_tables numbers them from that order, so a new column
// belongs at the end. A dropped one keeps its entry and gets a last version, or older layouts
// could no longer be rebuilt.
struct PastTable {
  std::string_view name;
  std::vector<PastColumn> columns;
};

// Every column each table had, in the order older builds appended them,
// with the first and last version that had it (the migration plans add
// what a version lacks; the row upgrade reads the dropped ones).
const std::vector<PastTable>& past_columns() {
  // Built once, on the first call, and never changed after that, so iterators taken from separate
  // calls belong to the same vector and remain valid.
  static const std::vector<PastTable> past{
      {"requests",
       {
           {"id", "INTEGER", false, {}, 3, 0},
           {"started_at", "INTEGER", true, {}, 3, 0},
           {"completed_at", "INTEGER", false, {}, 3, 0},
           {"status", "TEXT", true, {}, 3, 0},
           {"requested_url", "TEXT", true, {}, 3, 0},
           {"session_id", "TEXT", false, {}, 3, 0},
           {"final_url", "TEXT", false, {}, 3, 0},
           {"output_path", "TEXT", false, {}, 3, 0},
           {"bytesize", "INTEGER", false, {}, 3, 0},
           {"proxy_upload_bytes", "INTEGER", true, R"sql(0)sql", 3, 0},
           {"proxy_download_bytes", "INTEGER", true, R"sql(0)sql", 3, 0},
           {"error", "TEXT", false, {}, 3, 0},
       }},
      {"events",
       {
           {"id", "INTEGER", false, {}, 3, 0},
           {"request_id", "INTEGER", true, {}, 3, 0},
           {"created_at", "INTEGER", true, {}, 3, 0},
           {"event", "TEXT", true, {}, 3, 0},
           {"payload_json", "TEXT", true, {}, 3, 0},
       }},
      {"proxies",
       {
           {"id", "INTEGER", false, {}, 3, 0},
           {"uuid", "TEXT", true, {}, 3, 0},
           {"name", "TEXT", true, {}, 3, 0},
           {"upstream_host", "TEXT", true, {}, 3, 0},
           {"upstream_port", "INTEGER", true, {}, 3, 0},
           {"oxylabs_enabled", "INTEGER", true, R"sql(0)sql", 3, 12},
           {"oxylabs_location_parameter", "TEXT", false, {}, 3, 12},
           {"oxylabs_location_value", "TEXT", false, {}, 3, 12},
           {"oxylabs_session_id", "TEXT", false, {}, 3, 5},
           {"tls_json", "TEXT", true, R"sql('{"mode":"system"}')sql", 8, 0},
           {"bright_data_json", "TEXT", true, R"sql('{}')sql", 9, 12},
           {"locale", "TEXT", false, {}, 12, 0},
           {"provider_json", "TEXT", true, R"sql('{"mode":"standard"}')sql", 13, 0},
           {"detect_exit_locale", "INTEGER", true, R"sql(0)sql", 16, 0},
       }},
      {"browser_profiles",
       {
           {"id", "INTEGER", false, {}, 3, 0},
           {"session_id", "TEXT", true, {}, 3, 0},
           {"name", "TEXT", true, {}, 3, 0},
           {"session_profile_name", "TEXT", true, {}, 3, 0},
           {"session_profile_data_id", "TEXT", false, {}, 3, 0},
           {"proxy_id", "INTEGER", false, {}, 3, 0},
           {"adblock_enabled", "INTEGER", true, R"sql(1)sql", 3, 0},
           {"image_blocking_mode", "TEXT", true, R"sql('over_limit')sql", 3, 0},
           {"image_size_limit_kb", "INTEGER", true, R"sql(100)sql", 3, 0},
           {"created_at", "INTEGER", true, {}, 3, 0},
           {"fingerprint_profile_json", "TEXT", false, {}, 4, 0},
           {"fingerprint_updated_at", "INTEGER", false, {}, 4, 0},
           {"fingerprint_generation", "INTEGER", true, R"sql(0)sql", 4, 0},
           {"oxylabs_session_id", "TEXT", false, {}, 6, 12},
           {"proxy_session_id", "TEXT", false, {}, 13, 0},
           {"default_model_json", "TEXT", false, {}, 20, 0},
           {"inactivity_timeout_seconds", "INTEGER", false, {}, 22, 0},
           {"last_activity_at", "INTEGER", true, R"sql(0)sql", 22, 0},
           {"unique_user_agent_per_request", "INTEGER", true, R"sql(0)sql", 28, 38},
           {"initial_viewport_preset", "TEXT", false, {}, 34, 0},
           {"http_rotation_rules_json", "TEXT", true, R"sql('[]')sql", 34, 37},
           {"storage_generation", "INTEGER", true, R"sql(0)sql", 36, 0},
           {"proxy_session_state_json", "TEXT", false, {}, 37, 0},
           {"http_rules_json", "TEXT", true, R"sql('[]')sql", 38, 0},
           {"storage_id", "TEXT", true, R"sql('')sql", 40, 0},
           {"group_name", "TEXT", false, {}, 40, 45},
           {"asset_cache_profile_id", "TEXT", false, {}, 42, 0},
           {"asset_cache_json", "TEXT", true, R"sql('{"is_enabled":false,"maximum_size_bytes":536870912}')sql", 42, 0},
           {"session_revision", "INTEGER", true, R"sql(0)sql", 43, 0},
           {"explicit_group_id", "TEXT", false, {}, 46, 0},
           {"project_id", "TEXT", true, R"sql('ProjectDefault')sql", 48, 0},
           {"source_profile_id", "TEXT", false, {}, 48, 0},
           {"proxy_keepalive_enabled", "INTEGER", true, R"sql(0)sql", 50, 0},
       }},
      {"session_profiles",
       {
           {"id", "INTEGER", false, {}, 3, 0},
           {"uuid", "TEXT", true, {}, 3, 0},
           {"name", "TEXT", true, {}, 3, 0},
           {"proxy_id", "INTEGER", false, {}, 3, 0},
           {"adblock_enabled", "INTEGER", true, R"sql(0)sql", 3, 0},
           {"image_blocking_mode", "TEXT", true, R"sql('none')sql", 3, 0},
           {"image_size_limit_kb", "INTEGER", true, R"sql(100)sql", 3, 0},
           {"includes_cookies", "INTEGER", true, R"sql(0)sql", 3, 0},
           {"includes_passwords", "INTEGER", true, R"sql(0)sql", 3, 0},
           {"created_at", "INTEGER", true, {}, 3, 0},
           {"fingerprint_profile_json", "TEXT", false, {}, 5, 0},
           {"default_model_json", "TEXT", false, {}, 20, 0},
           {"setup_json", "TEXT", false, {}, 23, 0},
           {"starting_url", "TEXT", false, {}, 26, 0},
           {"unique_user_agent_per_request", "INTEGER", true, R"sql(0)sql", 28, 38},
           {"viewport_preset", "TEXT", false, {}, 34, 0},
           {"http_rotation_rules_json", "TEXT", true, R"sql('[]')sql", 34, 37},
           {"http_rules_json", "TEXT", true, R"sql('[]')sql", 38, 0},
           {"asset_cache_json", "TEXT", true, R"sql('{"is_enabled":false,"maximum_size_bytes":536870912}')sql", 41, 0},
           {"color", "TEXT", true, R"sql('#5B7196')sql", 47, 0},
       }},
      {"recovery_reports",
       {
           {"id", "INTEGER", false, {}, 14, 0},
           {"report_json", "TEXT", true, {}, 14, 0},
       }},
      {"workspace",
       {
           {"id", "INTEGER", false, {}, 15, 0},
           {"revision", "INTEGER", true, {}, 15, 0},
           {"selected_session_id", "TEXT", false, {}, 15, 0},
           {"global_chat_json", "TEXT", true, R"sql('{}')sql", 18, 0},
           {"projects_json", "TEXT", true, R"sql('{}')sql", 47, 0},
       }},
      {"workspace_sessions",
       {
           {"session_id", "TEXT", false, {}, 15, 0},
           {"position", "INTEGER", false, {}, 15, 0},
           {"is_closed", "INTEGER", true, {}, 15, 0},
           {"last_url", "TEXT", false, {}, 15, 0},
           {"network_paused", "INTEGER", true, {}, 15, 0},
           {"bottom_panel", "INTEGER", true, {}, 15, 0},
           {"chat_presented", "INTEGER", true, {}, 15, 0},
           {"selected_tool", "TEXT", true, {}, 15, 0},
           {"usage_json", "TEXT", true, {}, 15, 0},
           {"selected_conversation_id", "TEXT", false, {}, 15, 0},
           {"next_sequence", "INTEGER", true, {}, 15, 0},
           {"last_opened_at", "REAL", false, {}, 17, 0},
           {"viewport_preset", "TEXT", false, {}, 24, 0},
           {"user_agent_override", "TEXT", false, {}, 29, 0},
           {"page_tabs_json", "TEXT", true, R"sql('{}')sql", 32, 0},
       }},
      {"chat_conversations",
       {
           {"id", "TEXT", false, {}, 15, 0},
           {"session_id", "TEXT", true, {}, 15, 0},
           {"position", "INTEGER", true, {}, 15, 0},
           {"title", "TEXT", true, {}, 15, 0},
           {"draft", "TEXT", true, {}, 15, 0},
           {"scroll_message_id", "TEXT", false, {}, 19, 0},
           {"chat_configuration_json", "TEXT", false, {}, 21, 0},
           {"mention_draft_json", "TEXT", false, {}, 50, 0},
       }},
      {"chat_messages",
       {
           {"id", "TEXT", false, {}, 15, 0},
           {"conversation_id", "TEXT", true, {}, 15, 0},
           {"position", "INTEGER", true, {}, 15, 0},
           {"role", "TEXT", true, {}, 15, 0},
           {"content", "TEXT", true, {}, 15, 0},
           {"completed_work_json", "TEXT", false, {}, 15, 0},
           {"decision_json", "TEXT", false, {}, 25, 0},
           {"reference_context", "TEXT", false, {}, 50, 0},
       }},
      {"providers",
       {
           {"id", "TEXT", true, {}, 30, 0},
           {"position", "INTEGER", true, {}, 30, 0},
           {"payload", "TEXT", true, {}, 30, 0},
       }},
      {"registry",
       {
           {"id", "INTEGER", false, {}, 30, 0},
           {"default_connection_id", "TEXT", false, {}, 30, 0},
       }},
      {"provider_migrations",
       {
           {"id", "TEXT", true, {}, 30, 0},
           {"payload", "TEXT", true, {}, 30, 0},
       }},
      {"model_locations",
       {
           {"model_id", "TEXT", true, {}, 30, 0},
           {"directory", "TEXT", true, {}, 30, 0},
       }},
      {"browser_sessions",
       {
           {"id", "INTEGER", false, {}, 40, 0},
           {"group_id", "INTEGER", true, {}, 40, 0},
           {"created_at", "INTEGER", true, {}, 40, 0},
           {"name", "TEXT", false, {}, 48, 0},
       }},
      {"projects",
       {
           {"id", "TEXT", false, {}, 48, 0},
           {"name", "TEXT", true, {}, 48, 0},
           {"model_json", "TEXT", false, {}, 48, 0},
       }},
  };
  return past;
}

// This is a list of its own because the answer does not follow from the columns: workspace and
// registry also have an INTEGER id, yet they get false. A new table gets false too until it is
// named here. The match is exact, including case.
bool counts_ids(std::string_view table) {
  for (std::string_view t : {"proxies", "session_profiles", "browser_profiles", "browser_sessions", "requests",
                             "events", "recovery_reports"})
    if (t == table) return true;
  return false;
}

}  // namespace

// Finds a column's default whatever the version, so dropped columns answer as well:
// oxylabs_enabled in proxies still gives 0. The table has to be part of the question, since
// image_blocking_mode defaults to 'over_limit' in browser_profiles but to 'none' in
// session_profiles. The text comes back as SQL, quotes included.
std::optional<std::string> known_default(std::string_view table, std::string_view column) {
  for (const auto& t : past_columns())
    if (t.name == table)
      for (const auto& c : t.columns)
        if (c.name == column && c.default_sql) return std::string(*c.default_sql);
  // An unknown table, an unknown column and a known column without a default all end here, and the
  // caller cannot tell them apart.
  return std::nullopt;
}

// Builds a shape whose columns follow the caller's names one for one, so index i in the result is
// names[i]. Versions are not consulted: a column dropped long ago is still recognised, and known
// columns that are not in the names are not added.
std::optional<PageTable> known_shape(std::string_view table, const std::vector<std::string>& names) {
  auto t =
      std::find_if(past_columns().begin(), past_columns().end(), [&](const PastTable& p) { return p.name == table; });
  // Only an unknown table gives no shape. A known table with an empty name list still gives one,
  // with no columns.
  if (t == past_columns().end()) return std::nullopt;
  // The -1 means no rowid column, and it stays for tables such as workspace_sessions that have no
  // INTEGER id.
  PageTable shape{std::string(table), 0, {}, -1, counts_ids(table)};
  for (const auto& name : names) {
    auto c = std::find_if(t->columns.begin(), t->columns.end(), [&](const PastColumn& p) { return p.name == name; });
    if (c == t->columns.end()) {
      // An unknown name still takes a slot, with no type or default. Skipping it would shift each
      // later column one place to the left and pair its values with the wrong name.
      shape.columns.push_back({name, "", false, std::nullopt, false});
      continue;
    }
    // In SQLite an INTEGER PRIMARY KEY is the rowid itself, and the stored record holds NULL in
    // its place, so the column has to be marked. The type test matters: the id of
    // chat_conversations and projects is TEXT, an ordinary stored column.
    const bool alias = c->name == "id" && c->declared_type == "INTEGER";
    // Taken before the push, the size is the index this column is about to get: with two columns
    // already in place, id becomes 2.
    if (alias) shape.rowid_column = static_cast<int>(shape.columns.size());
    shape.columns.push_back({std::string(c->name), std::string(c->declared_type), c->not_null,
                             c->default_sql ? std::optional<std::string>(*c->default_sql) : std::nullopt, alias});
  }
  return shape;
}

// Rebuilds the tables a version had, with columns in list order. For proxies, version 12 gives 11
// columns; version 13 gives 8, since four end at 12 and provider_json begins. No gap is left for a
// dropped column, so later ones move up.
std::vector<PageTable> past_tables(std::int64_t version) {
  std::vector<PageTable> tables;
  for (const auto& t : past_columns()) {
    PageTable table{std::string(t.name), 0, {}, -1, counts_ids(t.name)};
    for (const auto& c : t.columns) {
      // Zero has to be tested first, as it marks a column still in use; compared as a number it
      // would exclude that column from each version above 0. A version newer than any in the list
      // therefore gets the current columns.
      if (version < c.first || (c.last != 0 && version > c.last)) continue;
      // Has to run before the push below, which compares this index with the size to set the
      // column's own flag.
      if (c.name == "id" && c.declared_type == "INTEGER") table.rowid_column = static_cast<int>(table.columns.size());
      // The size is read while the argument is being built, so it is still the new column's index.
      // The flag is true for the id alone: before it the index is -1, and after it the size has
      // moved past.
      table.columns.push_back({std::string(c.name), std::string(c.declared_type), c.not_null,
                               c.default_sql ? std::optional<std::string>(*c.default_sql) : std::nullopt,
                               table.rowid_column == static_cast<int>(table.columns.size())});
    }
    // A table whose columns all began later did not exist yet, so it is left out: version 14 has
    // recovery_reports but no workspace, which starts at 15. Below version 3 the result is empty.
    if (!table.columns.empty()) tables.push_back(std::move(table));
  }
  return tables;
}

}  // namespace ilvo::models::recovery
