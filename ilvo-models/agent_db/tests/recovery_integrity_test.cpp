// The acceptance test of a whole database: structure, SQLite's checks, proxy
// endpoints, loaders, every row; and the one read transaction it runs in.
#include <gtest/gtest.h>

#include <limits>

#include "ilvo/models/recovery/integrity.h"
#include "recovery_support.h"
#include "test_support/thread_starts.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;

std::string outcome(kit::sqlite::Connection& db) {
  auto r = validate_database_integrity(db);
  return r ? "ok" : r.error().render_for_stderr();
}

// A sound database in a WAL file, with `sql` run on it.
void make_sound_file(const std::string& path, const std::string& sql = "") {
  auto db = connect(path);
  exec(db, "PRAGMA journal_mode = WAL;");
  ASSERT_TRUE(agent::migrate_schema(db, path));
  fill_sound_rows(db);
  exec(db, sql);
}

TEST(RecoveryIntegrity, SoundDatabasePasses) {
  auto db = sound_database();
  EXPECT_EQ(outcome(db), "ok");
  EXPECT_FALSE(db.in_transaction());
}

struct FaultCase {
  const char* name;
  const char* sql;
  const char* message;
};

const FaultCase first_failures[] = {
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

TEST(RecoveryIntegrity, FindsTheFirstFailedCheck) {
  for (const auto& c : first_failures) {
    SCOPED_TRACE(c.name);
    auto db = sound_database();
    exec(db, c.sql);
    EXPECT_EQ(outcome(db), c.message);
  }
}

// Run at once on several connections, the checks give what they give one
// after another: the same first failure, whatever fails with it.
TEST(RecoveryIntegrity, ChecksOnSeveralConnectionsGiveTheSameOutcome) {
  std::vector<FaultCase> cases(std::begin(first_failures), std::end(first_failures));
  const FaultCase more[] = {
      {"sound", "", "ok"},
      {"loader and rows", "UPDATE chat_messages SET completed_work_json = '{'",
       "Could not persist or restore workspace: EOF while parsing an object at line 1 column 1"},
      {"loader before rows", "UPDATE chat_messages SET role = 'robot'", "Unknown chat message role"},
      {"message row", "UPDATE chat_messages SET position = -1", "Invalid chat position"},
      {"events before messages",
       "UPDATE chat_messages SET position = -1; UPDATE events SET payload_json = '{' WHERE id = 1",
       "Invalid event JSON"},
      {"message reference",
       "PRAGMA foreign_keys = OFF; UPDATE chat_messages SET conversation_id = upper(conversation_id)", "ok"},
      {"quick check before rows",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = 1 WHERE name = 'events_request_id'; "
       "PRAGMA writable_schema = OFF; UPDATE chat_messages SET position = -1",
       "Database integrity validation failed"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("db.sqlite3");
    make_sound_file(path, c.sql);
    auto db = connect(path);
    auto run = [&](std::uint64_t parallel_from_bytes) {
      bool checked_at_once = false;
      auto r = validate_database_integrity(db, {}, IntegrityOptions{parallel_from_bytes, &checked_at_once});
      EXPECT_EQ(checked_at_once, parallel_from_bytes == 0);
      return r ? std::string("ok") : r.error().render_for_stderr();
    };
    const auto one_by_one = run(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(run(0), one_by_one);
    EXPECT_EQ(one_by_one, c.message);
    EXPECT_FALSE(db.in_transaction());
  }
}

// Reader threads that cannot start leave the checks to this connection, one
// after another: the same outcome, never an exception.
TEST(RecoveryIntegrity, ReadersThatCannotStartLeaveTheChecksToOneConnection) {
  const FaultCase cases[] = {
      {"sound", "", "ok"},
      {"message row", "UPDATE chat_messages SET position = -1", "Invalid chat position"},
      {"loader", "UPDATE chat_messages SET role = 'robot'", "Unknown chat message role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("db.sqlite3");
    make_sound_file(path, c.sql);
    auto db = connect(path);
    test_support::FailingThreadStarts no_threads;
    ASSERT_TRUE(no_threads.effective());
    bool checked_at_once = true;
    auto r = validate_database_integrity(db, {}, IntegrityOptions{0, &checked_at_once});
    EXPECT_EQ(r ? std::string("ok") : r.error().render_for_stderr(), c.message);
    EXPECT_FALSE(checked_at_once);
    EXPECT_FALSE(db.in_transaction());
  }
}

// A writer holding the write lock leaves no moment in which several
// connections surely read one state: the checks then run one after another.
TEST(RecoveryIntegrity, AWriterMidTransactionKeepsTheChecksOnOneConnection) {
  TempDir dir;
  const auto path = dir.file("db.sqlite3");
  make_sound_file(path);
  auto writer = connect(path);
  exec(writer, "BEGIN IMMEDIATE; UPDATE proxies SET upstream_port = 0 WHERE id = 1;");
  auto db = connect(path);
  bool checked_at_once = true;
  auto r = validate_database_integrity(db, {}, IntegrityOptions{0, &checked_at_once});
  EXPECT_TRUE(r) << r.error().render_for_stderr();
  EXPECT_FALSE(checked_at_once);
  exec(writer, "ROLLBACK;");
  r = validate_database_integrity(db, {}, IntegrityOptions{0, &checked_at_once});
  EXPECT_TRUE(r) << r.error().render_for_stderr();
  EXPECT_TRUE(checked_at_once);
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

// Only a file the column check would accept may skip it.
TEST(RecoveryIntegrity, OnlyTheCurrentSchemaSparesTheColumnCheck) {
  const struct {
    const char* name;
    const char* sql;
    bool current;
  } cases[] = {
      {"new", "", true},
      {"rows", "INSERT INTO projects (id, name) VALUES ('P2', 'Two')", true},
      {"extra table", "CREATE TABLE notes (id INTEGER)", false},
      {"extra column", "ALTER TABLE proxies ADD COLUMN note TEXT", false},
      {"extra index", "CREATE INDEX extra ON events(created_at)", false},
      {"missing trigger", "DROP TRIGGER delete_chat_messages", false},
      {"temporary table", "CREATE TEMP TABLE notes (id INTEGER)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = new_database();
    exec(db, c.sql);
    EXPECT_EQ(has_current_schema(db), c.current);
    if (c.current) {
      EXPECT_TRUE(agent::validate_schema_columns(db, ""));
    }
  }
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
  make_sound_file(path);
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
