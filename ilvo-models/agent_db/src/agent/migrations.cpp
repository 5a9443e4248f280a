/*
 * Brings a database file up to schema version 53, or creates the schema in an empty one.
 * migrate_schema chooses the route by version: a step-by-step chain up to 15, or a plan, which is
 * a list of numbered changes, from 16 to 52. Whatever the route, it then applies the column
 * changes, validates the schema, upgrades the stored fingerprints and reads the version again.
 * Each writing phase has its own transaction, so a failure undoes that phase but not those already
 * committed. The column changes therefore test for what they add and can run again on a later
 * start.
 */
#include "ilvo/models/agent/migrations.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ilvo/models/agent/projects.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/agent/sessions.h"
#include "ilvo/models/clock.h"
#include "ilvo/models/proxy/legacy.h"
#include "migration_support.h"
#include "schema_sql.h"

namespace ilvo::models::agent {

namespace {

using kit::sqlite::Connection;

// Changes 1 to 10 and 21: statements run without looking at the schema
// first. `table` and `column` name the (first) column a change adds.
struct SqlChange {
  // Has to be the entry's position in sql_changes plus one, because the lookup goes by position
  // and does not read this field.
  int number;
  std::string_view table;
  // finish_older_chain tests this column to see whether the change is already in place. For
  // changes 4 and 6, which add two columns each, it would say nothing about the second.
  std::string_view column;
  std::string_view sql;
  std::string_view failure;
};

constexpr std::array<SqlChange, 10> sql_changes{{
    {1, "workspace_sessions", "last_opened_at", "ALTER TABLE workspace_sessions ADD COLUMN last_opened_at REAL;",
     "Could not migrate workspace last opened time: "},
    {2, "chat_conversations", "scroll_message_id", "ALTER TABLE chat_conversations ADD COLUMN scroll_message_id TEXT;",
     "Could not migrate chat scroll position: "},
    {3, "workspace", "global_chat_json",
     "ALTER TABLE workspace ADD COLUMN global_chat_json TEXT NOT NULL DEFAULT '{}';",
     "Could not migrate global chat: "},
    {4, "session_profiles", "default_model_json",
     "ALTER TABLE session_profiles ADD COLUMN default_model_json TEXT; ALTER TABLE browser_profiles ADD COLUMN "
     "default_model_json TEXT;",
     "Could not migrate profile default models: "},
    {5, "chat_conversations", "chat_configuration_json",
     "ALTER TABLE chat_conversations ADD COLUMN chat_configuration_json TEXT;",
     "Could not migrate chat configuration: "},
    {6, "browser_profiles", "inactivity_timeout_seconds",
     "ALTER TABLE browser_profiles ADD COLUMN inactivity_timeout_seconds INTEGER; ALTER TABLE browser_profiles ADD "
     "COLUMN last_activity_at INTEGER NOT NULL DEFAULT 0;",
     "Could not migrate session lifetimes: "},
    {7, "session_profiles", "setup_json", "ALTER TABLE session_profiles ADD COLUMN setup_json TEXT;",
     "Could not migrate profile setups: "},
    {8, "workspace_sessions", "viewport_preset", "ALTER TABLE workspace_sessions ADD COLUMN viewport_preset TEXT;",
     "Could not migrate session viewports: "},
    {9, "chat_messages", "decision_json", "ALTER TABLE chat_messages ADD COLUMN decision_json TEXT;",
     "Could not migrate chat decisions: "},
    {10, "session_profiles", "starting_url", "ALTER TABLE session_profiles ADD COLUMN starting_url TEXT;",
     "Could not migrate profile starting URLs: "},
}};

// There is no range check: 6 gives sql_changes[5], and a number outside 1 to 10 would read past
// the array. Callers must pass a number they have already tested or taken from a fixed list.
const SqlChange& sql_change(int number) { return sql_changes[static_cast<std::size_t>(number - 1)]; }

// SQLite refuses to add a column that exists, so a second run of the same change fails. A plan may
// list one of these only for versions that lack the column.
Result<void> run_sql_change(Connection& db, int number) {
  const auto& change = sql_change(number);
  return run_batch(db, change.sql, change.failure);
}

// Change 21: Webshare "proxy_server" proxies take no country routing, and the
// profiles behind them lose the sticky session made with one.
Result<void> clear_webshare_proxy_server_country(Connection& db) {
  // Both statements pick proxies by the same two JSON fields, and neither alters those fields, so
  // a repeated run gives the same result. json_set with NULL leaves a JSON null under `country`
  // and does not remove the key. A proxy whose JSON lacks either field is not matched, since
  // json_extract then yields NULL.
  static constexpr std::string_view statements[] = {
      "UPDATE browser_profiles SET proxy_session_id=NULL WHERE proxy_id IN (SELECT id FROM proxies WHERE "
      "json_extract(provider_json,'$.mode')='webshare' AND "
      "json_extract(provider_json,'$.targeting.product')='proxy_server')",
      "UPDATE proxies SET provider_json=json_set(provider_json,'$.targeting.country',NULL) WHERE "
      "json_extract(provider_json,'$.mode')='webshare' AND "
      "json_extract(provider_json,'$.targeting.product')='proxy_server'",
  };
  for (auto sql : statements)
    if (auto r = db.execute(sql); !r) return std::unexpected(browser_sessions_error(r.error()));
  return {};
}

// ------------------------------------------------------------------ plans

constexpr int R = record_step;
// Each list is named after the first version that uses it and holds what that version still needs.
// Version 21, for example, starts at change 6 because 1 to 5 are already in its tables.
constexpr std::array p16{1, 2, 3, R, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p17{2, 3, R, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Leaves out change 3 though it runs change 2, so the lists can't be derived by cutting off the
// front of the longest one.
constexpr std::array p18{2, R, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p19{4, 5, R, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p20{5, R, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p21{6, R, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p22{7, R, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p23{8, R, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p24{9, R, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p25{10, R, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p26{R, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p27{11, R, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p29{12, R, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p30{13, R, 14, 15, 16, 17, 18, 19, 20};
constexpr std::array p31{14, 15, R, 16, 17, 18, 19, 20};
constexpr std::array p32{15, R, 16, 17, 18, 19, 20};
constexpr std::array p33{16, 17, R, 18, 19, 20};
constexpr std::array p34{17, R, 18, 19, 20};
constexpr std::array p39{18, 19, R, 20};
// Change 21 is absent here because run_plan runs it ahead of the list for plans that end at
// version 50 or below. The next list, for version 51, has to name it.
constexpr std::array p50{R, 18, 20};
constexpr std::array p51{21, R, 18, 20};
constexpr std::array p52{18, R, 20};

constexpr std::string_view access = "Could not access browser sessions: ";

// From 16 to 52 each version falls into exactly one range. Neighbouring versions may share a list
// and differ only in the message, as 27 and 28 do with p27.
constexpr std::array<MigrationPlan, 27> plans{{
    {16, 16, p16, "Could not record workspace migration: "},
    {17, 17, p17, "Could not record global chat migration: "},
    {18, 18, p18, "Could not record chat scroll migration: "},
    {19, 19, p19, "Could not record profile model migration: "},
    {20, 20, p20, "Could not record chat configuration migration: "},
    {21, 21, p21, "Could not record session lifetime migration: "},
    {22, 22, p22, "Could not record profile setup migration: "},
    {23, 23, p23, "Could not record viewport migration: "},
    {24, 24, p24, "Could not record chat decision migration: "},
    {25, 25, p25, "Could not record profile starting URL migration: "},
    {26, 26, p26, "Could not record chat tool detail migration: "},
    {27, 27, p27, "Could not record User-Agent setting migration: "},
    {28, 28, p27, "Could not record workspace User-Agent migration: "},
    {29, 29, p29, "Could not record Models storage migration: "},
    {30, 30, p30, "Could not record CEF 154 fingerprint migration: "},
    {31, 31, p31, "Could not record tab group migration: "},
    {32, 32, p32, "Could not record Chrome identity migration: "},
    {33, 33, p33, "Could not record profile viewport migration: "},
    {34, 38, p34, "Could not record HTTP rotation migration: "},
    {39, 39, p39, "Could not record tab-session migration: "},
    {40, 41, p39, "Could not record asset cache migration: "},
    {42, 47, p39, access},
    {48, 49, p39, "Could not record chat references migration: "},
    {50, 50, p50, access},
    {51, 51, p51, access},
    {52, 52, p52, access},
}};

// Writes 53 whatever version the plan started from. The number here must change together with
// current_schema_version, or the last check in migrate_schema refuses the database.
Result<void> record_current_version(Connection& db, std::string_view failure) {
  return run_batch(db, "PRAGMA user_version = 53;", failure);
}

// A Webshare Proxy Server never took a country, yet versions before 51
// stored one; plan 51 clears it, and so does every older plan, first: the
// validation would otherwise refuse the proxy, and with it the profiles,
// sessions and chats behind it.
bool clears_proxy_server_country(const MigrationPlan& plan) { return plan.last_version <= 50; }

// Runs the whole plan in one transaction: when any step fails, the earlier steps and the recorded
// version are rolled back with it, and the next start finds the old version and the old tables.
Result<void> run_plan(Connection& db, const MigrationPlan& plan, std::string_view path) {
  return in_write_transaction(db, [&]() -> Result<void> {
    if (clears_proxy_server_country(plan))
      if (auto r = clear_webshare_proxy_server_country(db); !r) return r;
    for (int step : plan.steps) {
      // The record step is handled here because it needs the plan's own message, and
      // run_catalogue_change knows nothing of plans.
      auto r =
          step == record_step ? record_current_version(db, plan.record_message) : run_catalogue_change(db, step, path);
      if (!r) return r;
    }
    return {};
  });
}

// ------------------------------------------------------------ older chain

Result<void> record_version(Connection& db, int version) {
  return run_batch(db, "PRAGMA user_version = " + std::to_string(version) + ";",
                   "Could not record Ilvo schema version: ");
}

// A batch that fails with `failure`, then the recording of `version`.
Result<void> batch_then_record(Connection& db, std::string_view sql, std::string_view failure, int version) {
  // The version is written only after the batch has succeeded, so it never runs ahead of the
  // tables.
  if (auto r = run_batch(db, sql, failure); !r) return r;
  return record_version(db, version);
}

Result<void> add_fingerprint_assignments(Connection& db) {  // step 1, from 3
  return batch_then_record(db,
                           "ALTER TABLE browser_profiles ADD COLUMN fingerprint_profile_json TEXT;"
                           "ALTER TABLE browser_profiles ADD COLUMN fingerprint_updated_at INTEGER;"
                           "ALTER TABLE browser_profiles ADD COLUMN fingerprint_generation INTEGER NOT NULL DEFAULT 0;",
                           "Could not add per-session fingerprint assignments: ", 4);
}

Result<void> add_fingerprint_templates(Connection& db) {  // step 2, from 4
  if (auto r = run_batch(db, "ALTER TABLE session_profiles ADD COLUMN fingerprint_profile_json TEXT;",
                         "Could not add fingerprint templates to session profiles: ");
      !r)
    return r;
  // There is no WHERE clause, so the existing session profiles all receive the same built-in
  // fingerprint. The column must have been added first.
  if (auto r = db.execute("UPDATE session_profiles SET fingerprint_profile_json = ?1", builtin_profile_json()); !r)
    return std::unexpected(prefixed("Could not initialize session profile fingerprints: ", r.error()));
  return record_version(db, 5);
}

Result<void> move_oxylabs_sessions(Connection& db) {  // step 3, from 5
  if (auto r = run_batch(db, "ALTER TABLE browser_profiles ADD COLUMN oxylabs_session_id TEXT;",
                         "Could not move Oxylabs sticky sessions to browser sessions: ");
      !r)
    return r;
  // Only browser profiles whose proxy has the feature enabled are picked; the others keep NULL in
  // the new column. The ids are collected in full before the first update.
  auto ids = read_integers(db,
                           "SELECT profile.id FROM browser_profiles AS profile JOIN proxies AS proxy ON proxy.id = "
                           "profile.proxy_id WHERE proxy.oxylabs_enabled = 1 ORDER BY profile.id",
                           "Could not inspect Oxylabs browser sessions: ", "Could not read Oxylabs browser sessions: ");
  if (!ids) return std::unexpected(ids.error());
  // The suffix is made anew for each id, so two browser profiles behind one proxy get separate
  // sticky sessions.
  for (auto id : *ids)
    if (auto r =
            db.execute("UPDATE browser_profiles SET oxylabs_session_id = ?1 WHERE id = ?2", unique_name_suffix(), id);
        !r)
      return std::unexpected(prefixed("Could not initialize Oxylabs browser sessions: ", r.error()));
  // The value stored on the proxy is discarded and not copied, since the loop above has already
  // given the browser profiles ids of their own.
  if (auto r = run_batch(db, "ALTER TABLE proxies DROP COLUMN oxylabs_session_id;",
                         "Could not remove proxy-owned Oxylabs session state: ");
      !r)
    return r;
  return record_version(db, 6);
}

Result<void> upgrade_151_fingerprints(Connection& db) {  // step 4, from 6
  if (auto r = upgrade_fingerprint_browser_versions(db, "151"); !r) return r;
  return record_version(db, 7);
}

Result<void> add_proxy_tls(Connection& db) {  // step 5, from 7
  return batch_then_record(db, "ALTER TABLE proxies ADD COLUMN tls_json TEXT NOT NULL DEFAULT '{\"mode\":\"system\"}';",
                           "Could not add proxy certificate settings: ", 8);
}

Result<void> add_bright_data(Connection& db) {  // step 6, from 8
  // The version change is part of the batch and comes last, so it isn't reached if the ALTER
  // fails.
  return run_batch(
      db, "ALTER TABLE proxies ADD COLUMN bright_data_json TEXT NOT NULL DEFAULT '{}'; PRAGMA user_version = 9;",
      "Could not add Bright Data configuration: ");
}

Result<void> rename_native_chromium(Connection& db) {  // step 8, from 10
  return rename_conflicting_profile(db, "Native Chromium");
}

Result<void> add_proxy_locale(Connection& db) {  // step 9, from 11
  return run_batch(db, "ALTER TABLE proxies ADD COLUMN locale TEXT; PRAGMA user_version = 12;",
                   "Could not finish the proxy locale migration: ");
}

// Step 10, from 12: every row is converted before anything changes, so a
// row that cannot be folded leaves the proxies as they were.
Result<void> unify_proxy_provider_settings(Connection& db) {
  std::vector<proxy::LegacyProxyRow> rows;
  {
    // The block limits the life of the read statement, so it is gone before the ALTER TABLE
    // statements below change the table it reads.
    constexpr std::string_view read = "Could not read proxy provider settings: ";
    auto stmt = db.prepare(
        "SELECT id, oxylabs_enabled, oxylabs_location_parameter, oxylabs_location_value, bright_data_json FROM proxies "
        "ORDER BY id");
    if (!stmt) return std::unexpected(prefixed("Could not inspect proxy provider settings: ", stmt.error()));
    if (stmt->parameter_count() != 0)
      return std::unexpected(Error::message(std::string(read) + "the statement takes parameters"));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(prefixed(read, row.error()));
      if (!*row) break;
      // The indexes follow the SELECT list. Columns 2 and 3 may be NULL and are read as optionals;
      // in the other three a NULL isn't expected.
      auto id = stmt->get<std::int64_t>(0);
      auto enabled = stmt->get<std::int64_t>(1);
      auto parameter = stmt->get<std::optional<std::string>>(2);
      auto value = stmt->get<std::optional<std::string>>(3);
      auto bright_data = stmt->get<std::string>(4);
      if (!id) return std::unexpected(prefixed(read, id.error()));
      if (!enabled) return std::unexpected(prefixed(read, enabled.error()));
      if (!parameter) return std::unexpected(prefixed(read, parameter.error()));
      if (!value) return std::unexpected(prefixed(read, value.error()));
      if (!bright_data) return std::unexpected(prefixed(read, bright_data.error()));
      rows.push_back({*id, *enabled != 0, std::move(*parameter), std::move(*value), std::move(*bright_data)});
    }
  }
  std::vector<proxy::ConvertedProxyRow> converted;
  converted.reserve(rows.size());
  // The first row that fails to convert ends the step here, with its own error and before any
  // statement has written.
  for (const auto& row : rows) {
    auto c = proxy::convert_legacy_proxy_row(row);
    if (!c) return std::unexpected(c.error());
    converted.push_back(std::move(*c));
  }
  // Existing rows start out as "standard" and keep that only until the loop below. The CHECK makes
  // SQLite reject an update whose text is not valid JSON.
  if (auto r = run_batch(db,
                         "ALTER TABLE proxies ADD COLUMN provider_json TEXT NOT NULL DEFAULT '{\"mode\":\"standard\"}' "
                         "CHECK(json_valid(provider_json));",
                         "Could not add unified proxy settings: ");
      !r)
    return r;
  for (const auto& row : converted)
    if (auto r = db.execute("UPDATE proxies SET provider_json = ?1 WHERE id = ?2", row.provider_json, row.id); !r)
      return std::unexpected(
          prefixed("Could not migrate proxy " + std::to_string(row.id) + " provider settings: ", r.error()));
  // The old columns go only after the converted settings are stored. The renamed column is the one
  // move_oxylabs_sessions added, so this step depends on that one having run.
  return run_batch(db,
                   "ALTER TABLE proxies DROP COLUMN oxylabs_enabled;"
                   "ALTER TABLE proxies DROP COLUMN oxylabs_location_parameter;"
                   "ALTER TABLE proxies DROP COLUMN oxylabs_location_value;"
                   "ALTER TABLE proxies DROP COLUMN bright_data_json;"
                   "ALTER TABLE browser_profiles RENAME COLUMN oxylabs_session_id TO proxy_session_id;"
                   "PRAGMA user_version = 13;",
                   "Could not finish the proxy provider migration: ");
}

Result<void> create_recovery_history(Connection& db) {  // step 11, from 13
  return run_batch(db, sql::recovery_reports, "Could not create recovery history: ");
}

// The catalogue changes that finish the older chain, in this order (21
// first, as in the plans: see clears_proxy_server_country).
constexpr std::array older_chain_changes{21, 4, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The workspace columns that version 15's tables lack.
constexpr std::array workspace_changes_before_16{1, 2, 3, 5, 8, 9};

// Step 12, from 13 to 15. The workspace tables of version 15 predate the
// columns of changes 1, 2, 3, 5, 8 and 9, which no change of this step adds:
// those are added here when missing, or no version-15 file could reach 53.
Result<void> finish_older_chain(Connection& db, std::string_view path) {
  // Comes first because the loop below looks for columns in the workspace tables.
  if (auto r = run_batch(db, sql::workspace, "Could not persist or restore workspace: "); !r) return r;
  // Each of these six changes adds a single column, so testing that column settles the whole
  // change. Change 5, for example, runs only when chat_conversations has no
  // chat_configuration_json; without the test, a column that is already there would make the ALTER
  // fail.
  for (int number : workspace_changes_before_16) {
    const auto& change = sql_change(number);
    auto columns = table_columns(db, change.table);
    if (!columns) return std::unexpected(columns.error());
    if (!columns->contains(std::string(change.column)))
      if (auto r = run_sql_change(db, number); !r) return r;
  }
  if (auto r = run_batch(db,
                         "ALTER TABLE proxies ADD COLUMN detect_exit_locale INTEGER NOT NULL DEFAULT 0 "
                         "CHECK(detect_exit_locale IN (0, 1));",
                         "Could not migrate proxy locale detection: ");
      !r)
    return r;
  // The final version is written before the remaining changes, which is harmless because the
  // caller's transaction takes it back if one of them fails.
  if (auto r = record_current_version(db, "Could not finish workspace migration: "); !r) return r;
  for (int number : older_chain_changes)
    if (auto r = run_catalogue_change(db, number, path); !r) return r;
  return {};
}

// Needs a version of at least 3: the subtraction below is unsigned after the cast, and a smaller
// one would index outside the array. migrate_schema turns away versions that are too old before it
// calls this.
Result<void> run_older_chain(Connection& db, std::int64_t version, std::string_view path) {
  using Step = std::function<Result<void>(Connection&)>;
  // The position decides the starting point, so the order is fixed. Version 3 gives k = 1 and
  // starts with the first entry; version 12 gives k = 10 and starts with
  // unify_proxy_provider_settings; version 14 gives k = 12, which is past the eleven entries, and
  // goes straight to finish_older_chain.
  const std::array<Step, 11> steps{
      add_fingerprint_assignments,
      add_fingerprint_templates,
      move_oxylabs_sessions,
      upgrade_151_fingerprints,
      add_proxy_tls,
      add_bright_data,
      migrate_direct_profile_to_private,
      rename_native_chromium,
      add_proxy_locale,
      unify_proxy_provider_settings,
      create_recovery_history,
  };
  // One transaction spans the whole chain. The version numbers recorded along the way don't steer
  // the loop and can't be seen by other connections; only the final one remains.
  return in_write_transaction(db, [&]() -> Result<void> {
    // Step k (from 1) is entered at version k + 2; 14 and 15 enter at step 12.
    for (auto k = static_cast<std::size_t>(version - 2); k <= steps.size(); ++k)
      if (auto r = steps[k - 1](db); !r) return r;
    return finish_older_chain(db, path);
  });
}

}  // namespace

// ---------------------------------------------------------------- public

std::span<const MigrationPlan> migration_plans() { return plans; }

// Version 53 has no entry and yields null, which migrate_schema takes to mean that there is no
// plan to run. The pointer refers to the static table and stays valid.
const MigrationPlan* plan_for_version(std::int64_t version) {
  for (const auto& plan : plans)
    if (version >= plan.first_version && version <= plan.last_version) return &plan;
  return nullptr;
}

// Runs one change and leaves the transaction to the caller; of the changes shown here only 18
// opens one when none is active. `path` is used by change 20 alone.
Result<void> run_catalogue_change(Connection& db, int number, std::string_view path) {
  switch (number) {
    case 11:
      return ensure_workspace_user_agent_column(db);
    case 12:
      return ensure_models_storage(db);
    case 13:
      return upgrade_fingerprint_browser_versions(db, "152");
    case 14:
      return ensure_tab_groups_column(db);
    case 15:
      return upgrade_chrome_identities(db);
    case 16:
      return ensure_profile_viewport_columns(db);
    case 17:
      return migrate_browser_profile_columns(db);
    case 18:
      return apply_column_migrations(db);
    case 19:
      return ensure_chat_reference_columns(db);
    case 20:
      return validate_schema_columns(db, path);
    case 21:
      return clear_webshare_proxy_server_country(db);
    default:
      break;
  }
  // This test keeps sql_change within its array. Other numbers become an error, so a mistyped plan
  // entry stops the plan and rolls it back.
  if (number >= 1 && number <= 10) return run_sql_change(db, number);
  return std::unexpected(Error::message("Unknown schema change " + std::to_string(number)));
}

Result<void> ensure_models_storage(Connection& db) {
  auto tables = list_tables(db);
  if (!tables) return std::unexpected(tables.error());
  static constexpr std::array<std::string_view, 4> storage{"providers", "registry", "provider_migrations",
                                                           "model_locations"};
  // The four tables count as one unit: none present means create them, four means nothing is left
  // to do. With only `providers` and `registry` the count is 2 and the migration stops, as it
  // can't tell what the missing tables held.
  const auto present = std::count_if(storage.begin(), storage.end(),
                                     [&](std::string_view name) { return tables->contains(std::string(name)); });
  if (present == 4) return {};
  if (present > 0) return std::unexpected(Error::message("Models storage contains an incomplete schema"));
  return run_batch(db, sql::models_storage, "Could not migrate Models storage: ");
}

Result<void> ensure_tab_groups_column(Connection& db) {
  // SQLite accepts a new NOT NULL column only with a non-null default, and that default is also
  // what existing rows then show.
  return add_column_if_missing(db, "workspace_sessions", "page_tabs_json",
                               "ALTER TABLE workspace_sessions ADD COLUMN page_tabs_json TEXT NOT NULL DEFAULT '{}';",
                               "Could not migrate tab groups: ");
}

Result<void> migrate_browser_profile_columns(Connection& db) {
  // The UPDATE shares the batch with the ALTER, so it runs only when the column is new and can't
  // overwrite later state. A row with session id abc becomes
  // {"session_id":"abc","started_at":0,"last_activity_at":0,"invalid_reason":"unknown_session_lifetime"};
  // a row without one stays NULL, which the CHECK allows.
  if (auto r = add_column_if_missing(
          db, "browser_profiles", "proxy_session_state_json",
          "ALTER TABLE browser_profiles ADD COLUMN proxy_session_state_json TEXT CHECK(proxy_session_state_json IS "
          "NULL OR json_valid(proxy_session_state_json));"
          "UPDATE browser_profiles SET proxy_session_state_json = json_object('session_id', proxy_session_id, "
          "'started_at', 0, 'last_activity_at', 0, 'invalid_reason', 'unknown_session_lifetime') WHERE "
          "proxy_session_id IS NOT NULL;",
          "Could not migrate proxy session lifetimes: ");
      !r)
    return r;
  if (auto r = add_column_if_missing(db, "browser_profiles", "storage_generation",
                                     "ALTER TABLE browser_profiles ADD COLUMN storage_generation INTEGER NOT NULL "
                                     "DEFAULT 0 CHECK(storage_generation >= 0);",
                                     "Could not migrate browser storage generations: ");
      !r)
    return r;
  for (std::string table : {"session_profiles", "browser_profiles"}) {
    // Both tables get the same three changes, each tested separately, so a database that has only
    // some of them is completed.
    if (auto r = drop_column_if_present(db, table, "unique_user_agent_per_request",
                                        "Could not remove obsolete profile request setting: ");
        !r)
      return r;
    if (auto r =
            drop_column_if_present(db, table, "http_rotation_rules_json", "Could not remove obsolete HTTP rules: ");
        !r)
      return r;
    // The dropped rotation rules are not carried over: the new column starts as an empty list.
    if (auto r =
            add_column_if_missing(db, table, "http_rules_json",
                                  "ALTER TABLE " + table + " ADD COLUMN http_rules_json TEXT NOT NULL DEFAULT '[]';",
                                  "Could not migrate HTTP rules: ");
        !r)
      return r;
  }
  return {};
}

Result<void> ensure_chat_reference_columns(Connection& db) {
  for (auto [table, column] :
       {std::pair{"chat_conversations", "mention_draft_json"}, std::pair{"chat_messages", "reference_context"}})
    if (auto r = add_column_if_missing(db, table, column,
                                       "ALTER TABLE " + std::string(table) + " ADD COLUMN " + column + " TEXT;",
                                       "Could not migrate chat references: ");
        !r)
      return r;
  return {};
}

Result<void> apply_column_migrations(Connection& db) {
  // SQLite has no nested BEGIN, so the function opens a transaction only when the caller has none.
  // The inner call then finds one active and goes on to the work below. migrate_schema calls it
  // without a transaction, while the plans and refresh_fingerprints_in_transaction call it within
  // theirs.
  if (!db.in_transaction()) return in_write_transaction(db, [&] { return apply_column_migrations(db); });
  // The single quotes are part of the text, because it is pasted into the SQL as a literal. The
  // size is 512 x 1024 x 1024 bytes.
  constexpr std::string_view asset_cache_default = R"('{"is_enabled":false,"maximum_size_bytes":536870912}')";
  if (auto r =
          add_column_if_missing(db, "workspace", "projects_json",
                                "ALTER TABLE workspace ADD COLUMN projects_json TEXT NOT NULL DEFAULT '{}';", access);
      !r)
    return r;
  // Must come before the browser_profiles change below, whose UPDATE copies asset_cache_json from
  // here. There a group labelled 'work' finds the profile 'Work' through NOCASE and takes its uuid
  // and settings; a group with no matching profile gets a NULL id, and COALESCE leaves it the
  // default settings.
  if (auto r = add_column_if_missing(db, "session_profiles", "asset_cache_json",
                                     "ALTER TABLE session_profiles ADD COLUMN asset_cache_json TEXT NOT NULL DEFAULT " +
                                         std::string(asset_cache_default) + ";",
                                     "Could not migrate profile asset caches: ");
      !r)
    return r;
  // Each group takes the asset cache of the session profile it was made from.
  if (auto r = add_column_if_missing(
          db, "browser_profiles", "asset_cache_profile_id",
          "ALTER TABLE browser_profiles ADD COLUMN asset_cache_profile_id TEXT;"
          "ALTER TABLE browser_profiles ADD COLUMN asset_cache_json TEXT NOT NULL DEFAULT " +
              std::string(asset_cache_default) +
              ";"
              "UPDATE browser_profiles SET asset_cache_profile_id = (SELECT uuid FROM session_profiles WHERE name = "
              "browser_profiles.session_profile_name COLLATE NOCASE);"
              "UPDATE browser_profiles SET asset_cache_json = COALESCE((SELECT asset_cache_json FROM session_profiles "
              "WHERE uuid = browser_profiles.asset_cache_profile_id), asset_cache_json);",
          "Could not migrate group asset cache identity: ");
      !r)
    return r;
  {
    auto columns = table_columns(db, "browser_profiles");
    if (!columns) return std::unexpected(columns.error());
    // A missing explicit_group_id also shows that the rules have not been filtered yet. Once the
    // column exists this block is skipped, so rules added later are not removed at the next start.
    if (!columns->contains("explicit_group_id")) {
      if (auto r = run_batch(db, "ALTER TABLE browser_profiles ADD COLUMN explicit_group_id TEXT;", access); !r)
        return r;
      // Only notification rules survive the move to explicit groups.
      for (std::string table : {"browser_profiles", "session_profiles"}) {
        auto has = table_columns(db, table);
        if (!has) return std::unexpected(has.error());
        // A table without this column has no rules to filter, and the UPDATE would fail on it.
        if (!has->contains("http_rules_json")) continue;
        // Each rule list is unpacked, filtered and packed again. A list with one rule whose action
        // is 'notification' and one whose action is 'block' keeps only the first; a list with no
        // match becomes '[]'.
        if (auto r = run_batch(db,
                               "UPDATE " + table +
                                   " SET http_rules_json = COALESCE((SELECT json_group_array(json(rule.value)) FROM "
                                   "json_each(http_rules_json) rule WHERE json_extract(rule.value, '$.action') = "
                                   "'notification'), '[]');",
                               access);
            !r)
          return r;
      }
    }
  }
  if (auto r = drop_column_if_present(db, "browser_profiles", "group_name", access); !r) return r;
  if (auto r = add_column_if_missing(db, "session_profiles", "color",
                                     "ALTER TABLE session_profiles ADD COLUMN color TEXT NOT NULL DEFAULT '#5B7196';",
                                     access);
      !r)
    return r;
  // Read again, since the statements above have changed this table.
  auto columns = table_columns(db, "browser_profiles");
  if (!columns) return std::unexpected(columns.error());
  // Taken before the column is added and kept for the second test below; by then storage_id is
  // there and a fresh look would always say that nothing is left to move.
  const bool add_sessions = !columns->contains("storage_id");
  if (add_sessions) {
    // The empty default only satisfies NOT NULL; the UPDATE right after it gives each existing row
    // its session_id as storage_id.
    if (auto r = run_batch(db,
                           "ALTER TABLE browser_profiles ADD COLUMN storage_id TEXT NOT NULL DEFAULT '';"
                           "UPDATE browser_profiles SET storage_id = session_id;" +
                               std::string(sql::browser_sessions),
                           access);
        !r)
      return r;
  }
  if (auto r = create_archived_sessions(db); !r) return r;
  // Runs only in the call that added storage_id, after the batch above and the archived-session
  // tables are in place. A repeat would move tabs that have already been moved.
  if (add_sessions)
    if (auto r = migrate_tab_sessions(db); !r) return r;
  // This and the two calls after it run on each call, even for an up-to-date database, so each
  // must accept data it has already converted.
  if (auto r = assign_explicit_group_ids(db); !r) return r;
  if (auto r = add_proxy_keepalive_columns(db); !r) return r;
  return migrate_projects(db);
}

// Does the column changes and the fingerprint upgrade in one commit. The transaction opened here
// is the one apply_column_migrations finds active, so it begins none of its own.
Result<void> refresh_fingerprints_in_transaction(Connection& db) {
  return in_write_transaction(db, [&]() -> Result<void> {
    if (auto r = apply_column_migrations(db); !r) return r;
    return upgrade_stored_fingerprints(db);
  });
}

Result<void> upgrade_fingerprints_in_transaction(Connection& db) {
  return in_write_transaction(db, [&] { return upgrade_stored_fingerprints(db); });
}

Result<void> migrate_schema(Connection& db, std::string_view path) {
  auto version = read_schema_version(db);
  if (!version) return std::unexpected(version.error());
  // Refused before anything is written, because a newer schema may hold data that the steps here
  // don't know.
  if (*version > current_schema_version)
    return std::unexpected(Error::message(
        "Ilvo database schema version " + std::to_string(*version) +
        " is newer than this build supports (maximum 53). Update Ilvo before opening " + std::string(path) + "."));
  auto tables = list_tables(db);
  if (!tables) return std::unexpected(tables.error());
  // Tested before the version is judged too old: a new SQLite file has no tables and reports
  // version 0, which would otherwise be refused as outdated.
  if (tables->empty()) {
    if (auto r = in_write_transaction(db, [&] { return create_schema(db); }); !r) return r;
  } else if (*version < oldest_upgradable_version) {
    return std::unexpected(Error::message("Ilvo database schema version " + std::to_string(*version) +
                                          " is older than this build supports (required 53). Open " +
                                          std::string(path) +
                                          " with a compatible Ilvo build or restore a compatible backup."));
  } else if (*version <= 15) {
    if (auto r = run_older_chain(db, *version, path); !r) return r;
  } else if (const auto* plan = plan_for_version(*version)) {
    // Version 53 finds no plan, skips this and goes on to the common phases below.
    if (auto r = run_plan(db, *plan, path); !r) return r;
  }
  // Plans and the older chain have already run these changes as number 18, so here they mostly
  // find their columns in place. For a version 53 file this is the only call, and it adds columns
  // that arrived without a new version number.
  if (auto r = apply_column_migrations(db); !r) return r;
  // Comes before the fingerprint upgrade, so stored profiles are rewritten only in a schema that
  // has passed the check.
  if (auto r = validate_schema_columns(db, path); !r) return r;
  if (auto r = upgrade_fingerprints_in_transaction(db); !r) return r;
  // Read from the database again instead of assumed, so a route that ends without recording 53 is
  // reported here and not taken for a success.
  auto after = read_schema_version(db);
  if (!after) return std::unexpected(after.error());
  if (*after != current_schema_version)
    return std::unexpected(Error::message("Ilvo database schema version is " + std::to_string(*after) +
                                          "; expected 53. Restore a compatible backup for " + std::string(path) +
                                          " and restart Ilvo."));
  return {};
}

}  // namespace ilvo::models::agent
