// The current schema, its check and the migration driver's dispatch.
#include <gtest/gtest.h>

#include "agent_db_support.h"
#include "ilvo/models/agent/migrations.h"
#include "outcome.h"

namespace ilvo::models::agent {
namespace {

using namespace testing;
using ilvo::models::testing::outcome;

// This path is only quoted in messages. The databases of these tests are opened without it, except
// in the locking test, which uses a file of its own.
constexpr const char* path = "/data/ilvo-data.sqlite3";
// The ending shared by the messages of the schema check. It spells the path out again, so it has
// to change together with the constant above.
constexpr const char* advice = ". Restore a compatible backup or reset /data/ilvo-data.sqlite3 before restarting Ilvo.";

TEST(AgentSchema, NewDatabaseIsCurrentWithItsDefaultRows) {
  auto db = new_database();
  EXPECT_EQ(outcome(validate_schema_columns(db, path)), "ok");
  // 53 is the current schema version; the plans and messages tested further down lead to the same
  // number.
  EXPECT_EQ(one<std::int64_t>(db, "PRAGMA user_version"), 53);
  EXPECT_EQ(rows(db, "SELECT * FROM projects"), "ProjectDefault|Default Project|NULL");
  EXPECT_EQ(rows(db, "SELECT * FROM registry"), "1|NULL");
  // SQLite adds a sqlite_sequence row only with the first insert into an AUTOINCREMENT table.
  // Having one at 0 with no session yet means that creating the schema seeds the counter itself.
  EXPECT_EQ(rows(db, "SELECT seq FROM sqlite_sequence WHERE name = 'browser_sessions'"), "0");
  // SQLite keeps this setting per connection and not in the file, so it has to be on for the
  // connection in use.
  EXPECT_EQ(rows(db, "PRAGMA foreign_keys"), "1");
  // The next opening writes nothing.
  const auto before = db.total_changes();
  ASSERT_TRUE(migrate_schema(db, path));
  EXPECT_EQ(db.total_changes(), before);
}

// Tables are compared before columns. Missing and unsupported names are each listed in sorted
// order, whatever order the changes ran in: creating b and then a reports "a, b". Additional
// indexes and triggers do not count as a difference, as the last case shows.
TEST(AgentSchema, SchemaCheckNamesTheFirstDifference) {
  struct Case {
    const char* change;
    // Either "ok" or the message without its "Capture: " prefix, which the comparison adds.
    std::string expected;
  };
  const Case cases[] = {
      {"CREATE TABLE notes (x); DROP TABLE model_locations;",
       std::string("Ilvo database tables are not current: missing model_locations and contains unsupported notes") +
           advice},
      {"CREATE TABLE b (x); CREATE TABLE a (x);",
       std::string("Ilvo database tables are not current: contains unsupported a, b") + advice},
      {"DROP TABLE recovery_reports; DROP TABLE chat_messages;",
       std::string("Ilvo database tables are not current: missing chat_messages, recovery_reports") + advice},
      {"ALTER TABLE browser_profiles DROP COLUMN session_revision; ALTER TABLE browser_profiles ADD COLUMN foo TEXT;",
       std::string("Ilvo database schema is not current: browser_profiles missing session_revision and contains "
                   "unsupported foo") +
           advice},
      // Only the first table in the check order is reported.
      {"ALTER TABLE session_profiles ADD COLUMN zz TEXT; ALTER TABLE projects ADD COLUMN extra TEXT;",
       std::string("Ilvo database schema is not current: projects contains unsupported extra") + advice},
      {"CREATE INDEX extra_index ON proxies(locale); CREATE TRIGGER extra AFTER INSERT ON proxies BEGIN SELECT 1; END;",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case gets a new database, so the changes of one cannot show up in the message of the
    // next.
    auto db = new_database();
    exec(db, c.change);
    EXPECT_EQ(outcome(validate_schema_columns(db, path)), c.expected == "ok" ? "ok" : "Capture: " + c.expected);
  }
}

TEST(AgentSchema, ReadersOfTheSchema) {
  auto db = new_database();
  auto tables = list_tables(db);
  ASSERT_TRUE(tables);
  // The count covers the tables of the schema only; SQLite's own sqlite_sequence is left out. It
  // has to be adjusted whenever the schema gains or loses a table.
  EXPECT_EQ(tables->size(), 17u);
  EXPECT_FALSE(tables->contains("sqlite_sequence"));
  // An unknown table is no error and gives an empty set, so callers that must tell a missing table
  // from one lacking a column have to look at list_tables.
  auto missing = table_columns(db, "no_such_table");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // Since an unknown name is no error, the stray parenthesis is what makes SQLite refuse the
  // statement and brings out the error message.
  EXPECT_EQ(outcome(table_columns(db, "projects)"), [](auto&) { return std::string(); }),
            "Capture: Could not inspect projects) schema: near \")\": syntax error");
}

TEST(AgentSchema, DeletingAGroupTakesEverythingOfItAlong) {
  auto db = new_database();
  // The two groups have matching rows, so the rows of group 2 show that the delete takes no more
  // than it should. The selection is written "group1" in lower case while the group is called
  // "Group1".
  exec(db, R"sql(
INSERT INTO browser_profiles(id, session_id, name, session_profile_name, created_at) VALUES (1, 'Group1', 'A', 'Work', 1), (2, 'Group2', 'B', 'Work', 1);
INSERT INTO browser_sessions(id, group_id, created_at) VALUES (10, 1, 1), (11, 1, 1), (20, 2, 1);
INSERT INTO archived_sessions(session_id, archived_at) VALUES (11, 5), (20, 5);
INSERT INTO workspace(id, revision, selected_session_id) VALUES (1, 1, 'group1');
INSERT INTO workspace_sessions(session_id, is_closed, network_paused, bottom_panel, chat_presented, selected_tool, usage_json, next_sequence)
  VALUES ('Group1', 0, 0, 0, 0, 'chat', '{}', 0), ('Group2', 0, 0, 0, 0, 'chat', '{}', 0);
INSERT INTO chat_conversations(id, session_id, position, title, draft) VALUES ('c1', 'Group1', 0, 't', ''), ('c2', 'Group2', 0, 't', '');
INSERT INTO chat_messages(id, conversation_id, position, role, content) VALUES ('m1', 'c1', 0, 'user', 'x'), ('m2', 'c2', 0, 'user', 'y');
DELETE FROM browser_profiles WHERE id = 1;
)sql");
  EXPECT_EQ(rows(db, "SELECT id FROM browser_sessions"), "20");
  EXPECT_EQ(rows(db, "SELECT session_id FROM archived_sessions"), "20");
  EXPECT_EQ(rows(db, "SELECT session_id FROM workspace_sessions"), "Group2");
  EXPECT_EQ(rows(db, "SELECT id FROM chat_conversations"), "c2");
  // Messages do not name the group, only their conversation. m1 therefore goes because c1 went,
  // one step further down the chain.
  EXPECT_EQ(rows(db, "SELECT id FROM chat_messages"), "m2");
  // The workspace row itself survives and only its selection is cleared. The match ignores case,
  // otherwise "group1" would still point at the deleted group.
  EXPECT_EQ(rows(db, "SELECT selected_session_id FROM workspace"), "NULL");
  EXPECT_EQ(rows(db, "PRAGMA foreign_key_check"), "");
}

TEST(AgentSchema, ConstraintsOfProjectsProvidersAndProxies) {
  // The project rules answer with messages of their own, while the proxy and event references give
  // SQLite's plain foreign key text. In the third case the group is inserted without a project and
  // so belongs to the default one, which is enough to block deleting the projects.
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO browser_profiles(session_id, name, session_profile_name, created_at, project_id) VALUES ('G', 'N', "
       "'W', 1, 'nope')",
       "Unknown Project"},
      {"INSERT INTO browser_profiles(session_id, name, session_profile_name, created_at) VALUES ('G', 'N', 'W', 1); "
       "UPDATE browser_profiles SET project_id = 'nope'",
       "Unknown Project"},
      {"INSERT INTO browser_profiles(session_id, name, session_profile_name, created_at) VALUES ('G', 'N', 'W', 1); "
       "DELETE FROM projects",
       "Project has Sessions"},
      {"INSERT INTO browser_profiles(session_id, name, session_profile_name, created_at, proxy_id) VALUES ('G', 'N', "
       "'W', 1, 9)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO events(request_id, created_at, event, payload_json) VALUES (5, 1, 'e', '{}')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO proxies(uuid, name, upstream_host, upstream_port, provider_json) VALUES ('u', 'n', 'h', 1, '{')",
       "CHECK constraint failed: json_valid(provider_json)"},
  };
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(sql);
    auto db = new_database();
    // A batch may hold a valid insert before the statement under test. The expected message shows
    // which of them failed.
    auto r = db.execute_batch(sql);
    ASSERT_FALSE(r);
    // The bare message is compared here, without the error kind that outcome puts in front.
    EXPECT_EQ(r.error().message, message);
  }
  auto db = new_database();
  // Deleting the default provider is not refused; the registry falls back to having no default.
  exec(db,
       "INSERT INTO providers VALUES ('p', 0, '{}'); UPDATE registry SET default_connection_id = 'p'; DELETE FROM "
       "providers;");
  EXPECT_EQ(rows(db, "SELECT * FROM registry"), "1|NULL");
}

// A version above 53 is refused even when the file has no tables. Otherwise a file without tables
// counts as new whatever version it claims, so 40 ends as "ok". With a table present, versions 2
// and 0 are too old to upgrade.
TEST(AgentMigrationDriver, DispatchByStoredVersion) {
  struct Case {
    const char* setup;
    std::string expected;
  };
  const Case cases[] = {
      {"PRAGMA user_version = 60;",
       "Capture: Ilvo database schema version 60 is newer than this build supports (maximum 53). Update Ilvo before "
       "opening /data/ilvo-data.sqlite3."},
      {"PRAGMA user_version = 40;", "ok"},
      {"CREATE TABLE t (x); PRAGMA user_version = 2;",
       "Capture: Ilvo database schema version 2 is older than this build supports (required 53). Open "
       "/data/ilvo-data.sqlite3 with a compatible Ilvo build or restore a compatible backup."},
      {"CREATE TABLE t (x); PRAGMA user_version = 0;",
       "Capture: Ilvo database schema version 0 is older than this build supports (required 53). Open "
       "/data/ilvo-data.sqlite3 with a compatible Ilvo build or restore a compatible backup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    auto db = connect();
    exec(db, c.setup);
    EXPECT_EQ(outcome(migrate_schema(db, path)), c.expected);
    // Success also has to leave the current version behind, or the next opening would start from
    // the old one.
    if (c.expected == "ok") {
      EXPECT_EQ(one<std::int64_t>(db, "PRAGMA user_version"), 53);
    }
  }
}

// A current database claiming an older version: plans whose plain changes
// meet existing columns fail and leave the version; the others find nothing
// to do and record 53.
TEST(AgentMigrationDriver, PlanFailuresRollBackEvenAfterTheVersionWasRecorded) {
  struct Case {
    int version;
    std::string expected;
  };
  // For 16, 18 and 25 the plan adds a column the current schema already has, and the message names
  // the change that met it. For 26 and 52 the steps find their work done.
  const Case cases[] = {
      {16, "Capture: Could not migrate workspace last opened time: duplicate column name: last_opened_at"},
      {18, "Capture: Could not migrate chat scroll position: duplicate column name: scroll_message_id"},
      // Step R comes first in plan 26; change 11 finds its column, change 12
      // its tables, and change 17 nothing to do: the plan succeeds.
      {26, "ok"},
      {25, "Capture: Could not migrate profile starting URLs: duplicate column name: starting_url"},
      {52, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto db = new_database();
    exec(db, "PRAGMA user_version = " + std::to_string(c.version));
    EXPECT_EQ(outcome(migrate_schema(db, path)), c.expected);
    // After a failure the claimed version must still stand, so that the next opening tries the
    // same plan again.
    EXPECT_EQ(one<std::int64_t>(db, "PRAGMA user_version"), c.expected == "ok" ? 53 : c.version);
  }
  // A change after step R (plan 29 records 53 right after change 12).
  auto db = new_database();
  // With model_locations gone, the storage for models is incomplete and the step checking it
  // fails. By then 53 has been recorded, so reading 29 afterwards shows that the version was
  // rolled back with the rest.
  exec(db, "DROP TABLE model_locations; PRAGMA user_version = 29;");
  EXPECT_EQ(outcome(migrate_schema(db, path)), "Capture: Models storage contains an incomplete schema");
  EXPECT_EQ(one<std::int64_t>(db, "PRAGMA user_version"), 29);
}

// Another connection's write lock: the driver waits its busy timeout, then
// gives up before changing anything.
TEST(AgentMigrationDriver, ALockedFileIsNotUpgraded) {
  // Declared before the connections and so destroyed after them. A real file is needed because the
  // lock has to act between two connections.
  TempDir dir;
  const auto file = dir.file("locked.sqlite3");
  auto holder = connect(file);
  // BEGIN IMMEDIATE takes the write lock at once but still lets others read.
  exec(holder, "CREATE TABLE t (x); BEGIN IMMEDIATE;");
  auto db = connect(file);
  // With no waiting time the locked attempt further down fails at once and does not slow the test.
  ASSERT_TRUE(db.set_busy_timeout(std::chrono::milliseconds(0)));
  // The version is refused from reading alone. The message is about the version and not the lock,
  // so the driver does not ask for the write lock before it knows there is work to do.
  EXPECT_EQ(outcome(migrate_schema(db, file)),
            "Capture: Ilvo database schema version 0 is older than this build supports (required 53). Open " + file +
                " with a compatible Ilvo build or restore a compatible backup.");
  // Without table t the file counts as new, so the driver now wants to write and runs into the
  // lock, which is taken again after the drop.
  exec(holder, "ROLLBACK; DROP TABLE t; BEGIN IMMEDIATE;");
  EXPECT_EQ(outcome(migrate_schema(db, file)), "Capture: Could not begin Ilvo schema update: database is locked");
  exec(holder, "ROLLBACK;");
  // The same connection succeeds once the lock is gone, so the failed attempt left nothing open on
  // it.
  EXPECT_EQ(outcome(migrate_schema(db, file)), "ok");
}

TEST(AgentMigrationPlans, TheTableOfPlans) {
  // Versions 16 to 52 can be upgraded. Just outside that range, 15 and 53 have no plan, as checked
  // below.
  for (std::int64_t v = 16; v <= 52; ++v) {
    const auto* plan = plan_for_version(v);
    ASSERT_NE(plan, nullptr) << v;
    EXPECT_EQ(plan->steps.back(), 20) << v;
    // Step R records the new version. Without it a plan would run again at the next opening, and a
    // second one would be redundant.
    EXPECT_EQ(std::count(plan->steps.begin(), plan->steps.end(), record_step), 1) << v;
    // The changes run in catalogue order around step R, except that plan 51
    // runs the Webshare fix (21) first.
    std::vector<int> changes;
    std::copy_if(plan->steps.begin(), plan->steps.end(), std::back_inserter(changes),
                 [](int s) { return s != record_step && s != 21; });
    // The search looks for a neighbour pair whose left number is not smaller than the right one.
    // Finding none means the numbers strictly rise, which rules out repeats as well: 3, 5, 5 would
    // be caught at the second 5.
    EXPECT_TRUE(std::adjacent_find(changes.begin(), changes.end(), std::greater_equal<>()) == changes.end()) << v;
  }
  EXPECT_EQ(plan_for_version(15), nullptr);
  EXPECT_EQ(plan_for_version(53), nullptr);
  // Comparing the data pointers checks that both versions use the very same list of steps, not
  // merely equal ones. A change to that list therefore affects both.
  EXPECT_EQ(plan_for_version(34)->steps.data(), plan_for_version(38)->steps.data());
  EXPECT_EQ(plan_for_version(42)->steps.data(), plan_for_version(47)->steps.data());
  // The plan for version 18 must leave out change 3.
  const auto p18 = plan_for_version(18)->steps;
  EXPECT_EQ(std::count(p18.begin(), p18.end(), 3), 0);
  // The prefix used when recording the version fails differs between plans, so it is stored with
  // each plan.
  EXPECT_EQ(plan_for_version(50)->record_message, "Could not access browser sessions: ");
  EXPECT_EQ(plan_for_version(16)->record_message, "Could not record workspace migration: ");
}

// One table of the set on its own is refused and not completed. With none present the whole set is
// created, including the single registry row, and a complete set is accepted as it is.
TEST(AgentMigrationChanges, ModelsStorageIsAllOrNothing) {
  auto db = connect();
  exec(db, "CREATE TABLE providers (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, payload TEXT NOT NULL);");
  EXPECT_EQ(outcome(ensure_models_storage(db)), "Capture: Models storage contains an incomplete schema");
  exec(db, "DROP TABLE providers;");
  EXPECT_EQ(outcome(ensure_models_storage(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT * FROM registry"), "1|NULL");
  EXPECT_EQ(outcome(ensure_models_storage(db)), "ok");
}

TEST(AgentMigrationChanges, BrowserProfileColumnsMoveToHttpRulesAndSessionState) {
  auto db = connect();
  // Only the columns this change reads are present. Row 1 has a proxy session to carry over and
  // row 2 has none.
  exec(db, R"sql(
CREATE TABLE browser_profiles (id INTEGER PRIMARY KEY, proxy_session_id TEXT, http_rotation_rules_json TEXT NOT NULL DEFAULT '[1]', unique_user_agent_per_request INTEGER);
CREATE TABLE session_profiles (id INTEGER PRIMARY KEY, http_rotation_rules_json TEXT NOT NULL DEFAULT '[1]');
INSERT INTO browser_profiles(id, proxy_session_id) VALUES (1, 'sticky'), (2, NULL);
INSERT INTO session_profiles(id) VALUES (1);
)sql");
  ASSERT_EQ(outcome(migrate_browser_profile_columns(db)), "ok");
  // The old session ID is wrapped in a JSON object with both times at 0 and a reason marking its
  // lifetime as unknown; a NULL stays NULL. The old rules '[1]' are not carried over, and the new
  // column starts as an empty list.
  EXPECT_EQ(rows(db, "SELECT id, proxy_session_state_json, storage_generation, http_rules_json FROM browser_profiles"),
            "1|{\"session_id\":\"sticky\",\"started_at\":0,\"last_activity_at\":0,\"invalid_reason\":\"unknown_session_"
            "lifetime\"}|0|[]\n2|NULL|0|[]");
  // Nothing but the new column and the id remains, so the old rules column was removed and not
  // kept beside it.
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('session_profiles') ORDER BY name"), "http_rules_json\nid");
  // Present columns are not rewritten.
  exec(db, "UPDATE browser_profiles SET proxy_session_state_json = NULL");
  const auto before = db.total_changes();
  ASSERT_EQ(outcome(migrate_browser_profile_columns(db)), "ok");
  EXPECT_EQ(db.total_changes(), before);
}

TEST(AgentMigrationChanges, ColumnPassKeepsOnlyNotificationRulesOnce) {
  // The current schema already has what the column pass adds, so the first pass must leave both
  // rules alone.
  auto db = new_database();
  exec(db,
       "INSERT INTO browser_profiles(session_id, name, session_profile_name, created_at, http_rules_json) VALUES ('G', "
       "'N', 'W', 1, '[{\"action\":\"notification\",\"status_code\":404,\"repeats\":1},{\"action\":\"block\"}]')");
  ASSERT_EQ(outcome(apply_column_migrations(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT json_array_length(http_rules_json) FROM browser_profiles"), "2");
  // Taking the index and the column away makes the database look like one the pass has not handled
  // yet. Only then are the rules filtered, which keeps the "block" rules saved later from being
  // lost at the next run.
  exec(db, "DROP INDEX browser_profiles_session_id_unique; ALTER TABLE browser_profiles DROP COLUMN explicit_group_id");
  ASSERT_EQ(outcome(apply_column_migrations(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT http_rules_json FROM browser_profiles"),
            R"([{"action":"notification","status_code":404,"repeats":1}])");
}

}  // namespace
}  // namespace ilvo::models::agent
