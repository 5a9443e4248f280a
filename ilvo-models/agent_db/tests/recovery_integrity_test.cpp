// The acceptance test of a whole database: structure, SQLite's checks, proxy
// endpoints, loaders, every row; and the one read transaction it runs in.
#include <gtest/gtest.h>

#include "ilvo/models/recovery/integrity.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;

std::string outcome(kit::sqlite::Connection& db) {
  auto r = validate_database_integrity(db);
  return r ? "ok" : r.error().render_for_stderr();
}

TEST(RecoveryIntegrity, SoundDatabasePasses) {
  auto db = sound_database();
  EXPECT_EQ(outcome(db), "ok");
  EXPECT_FALSE(db.in_transaction());
}

TEST(RecoveryIntegrity, FindsTheFirstFailedCheck) {
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"extra column", "ALTER TABLE proxies ADD COLUMN note TEXT", "Database structure is not current for proxies"},
      {"extra trigger", "CREATE TRIGGER extra AFTER INSERT ON requests BEGIN SELECT 1; END",
       "Database structure is not current for requests"},
      {"missing index", "DROP INDEX events_request_id", "Database structure is not current for events"},
      {"missing CHECK",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'CHECK(id = 1)', '') WHERE name = "
       "'registry'; PRAGMA writable_schema = OFF;",
       "Database structure is not current for registry"},
      {"dangling foreign key", "PRAGMA foreign_keys = OFF; UPDATE browser_sessions SET group_id = 99 WHERE id = 1;",
       "Database contains unresolved record references"},
      {"port 0", "UPDATE proxies SET upstream_port = 0", "Database contains an invalid proxy endpoint"},
      {"port 70000", "UPDATE proxies SET upstream_port = 70000", "Database contains an invalid proxy endpoint"},
      {"port -1", "UPDATE proxies SET upstream_port = -1", "Database contains an invalid proxy endpoint"},
      {"blank host", "UPDATE proxies SET upstream_host = '   '", "Database contains an invalid proxy endpoint"},
      {"row rule", "UPDATE session_profiles SET image_size_limit_kb = -1", "Invalid image size limit"},
      {"text reference", "PRAGMA foreign_keys = OFF; UPDATE events SET request_id = 5",
       "Database contains unresolved record references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = sound_database();
    exec(db, c.sql);
    EXPECT_EQ(outcome(db), c.message);
  }
}

// A temporary table shadows the file's table of the same name for the
// pragmas that describe it, so its structure is what gets judged.
TEST(RecoveryIntegrity, ATemporaryTableShadowingARecoveryTableIsJudged) {
  auto db = sound_database();
  exec(db, "CREATE TEMP TABLE proxies (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(outcome(db), "Database structure is not current for proxies");
  exec(db, "DROP TABLE temp.proxies; CREATE TEMP TABLE notes (id INTEGER)");
  EXPECT_EQ(outcome(db), "ok");
}

TEST(RecoveryIntegrity, ATableOutsideTheRecoveryTablesIsIgnored) {
  auto db = sound_database();
  exec(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES (1, 'x');");
  EXPECT_EQ(outcome(db), "ok");
}

TEST(RecoveryIntegrity, SignatureKeepsColumnPositions) {
  auto db = new_database();
  auto reference = open_reference_database();
  ASSERT_TRUE(reference);
  exec(db,
       "CREATE TABLE t1 (a INTEGER, b TEXT); CREATE TABLE t2 (b TEXT, a INTEGER); CREATE TABLE t3 (a INTEGER, b "
       "TEXT);");
  EXPECT_NE(*table_signature(db, "t1"), *table_signature(db, "t2"));
  EXPECT_EQ(*table_signature(db, "t1"), *table_signature(db, "t3"));
  EXPECT_EQ(*table_signature(db, "chat_messages"), *table_signature(*reference, "chat_messages"));
  EXPECT_FALSE(table_signature(db, "missing"));
}

// A writer that commits between two checks must not be seen by the later
// ones: the validation judges the file as it was when it began.
TEST(RecoveryIntegrity, RunsInOneReadTransaction) {
  TempDir dir;
  const auto path = dir.file("db.sqlite3");
  {
    auto db = connect(path);
    exec(db, "PRAGMA journal_mode = WAL;");
    ASSERT_TRUE(agent::migrate_schema(db, path));
    fill_sound_rows(db);
  }
  auto db = connect(path);
  auto writer = connect(path);
  int commits = 0;
  auto r = validate_database_integrity(db, [&](IntegrityCheck check) {
    if (check != IntegrityCheck::structure) return;
    // The browser replaces a proxy's endpoint: between the structure check
    // and the proxy check the file holds a port the checks refuse only if
    // they read the newer state.
    auto w = writer.execute("UPDATE proxies SET upstream_port = 0 WHERE id = 1");
    ASSERT_TRUE(w) << w.error().message;
    ++commits;
  });
  EXPECT_EQ(commits, 1);
  EXPECT_TRUE(r) << r.error().render_for_stderr();
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(outcome(db), "Database contains an invalid proxy endpoint");
}

TEST(RecoveryIntegrity, HasUserTablesAndTriggerCounts) {
  auto empty = connect();
  EXPECT_FALSE(*has_user_tables(empty));
  auto db = new_database();
  EXPECT_TRUE(*has_user_tables(db));
  EXPECT_EQ(*count_table_triggers(db, "notes"), 0);
  EXPECT_GT(*count_table_triggers(db, "browser_profiles"), 0);
}

}  // namespace
}  // namespace ilvo::models::recovery
