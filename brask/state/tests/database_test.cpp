/*
 * Drives Database::open against real files and checks the result from outside the connection. Most
 * tests prepare or inspect a file with the sqlite3 shell, then compare the stored version, schema
 * and rows, or the error text, with what the open should have left. The file's user_version counts
 * the migrations already applied, so a test picks the starting point of an open by setting that
 * number. StateFiles supplies the folder and shell helpers, and StateLocks adds a second process
 * that holds a lock while the open runs. The settings test stands apart and asks the returned
 * connection itself.
 */
#include "brask/state/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "kit/sys/process.h"
#include "kit/uuid/uuid.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"

namespace brask_state {
namespace {

using namespace std::chrono_literals;
using Migrations = std::vector<std::string_view>;
using Tables = std::vector<TableSpec>;

// Three migrations that each leave a mark, so a test sees which ran, in
// what order and how often.
const Migrations three = {
    "CREATE TABLE log (n INTEGER NOT NULL); INSERT INTO log VALUES (1);",
    "CREATE TABLE items (id TEXT PRIMARY KEY NOT NULL); INSERT INTO log VALUES (2);",
    "ALTER TABLE items ADD COLUMN size INTEGER; INSERT INTO log VALUES (3);",
};
// "size" exists only after the third migration, so an open checked against this list passes only
// when the whole chain has been applied.
const Tables three_tables = {{"log", {"n"}}, {"items", {"id", "size"}}};

// A fresh folder per test; files are checked with the sqlite3 shell.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the shell's raw output, which is why expected values end in a newline. A failing
  // statement is recorded as a test failure, but the text is still returned and the test goes on.
  std::string shell(const std::filesystem::path& path, const std::string& sql) {
    const auto r = test_support::run_process({"sqlite3", path.string(), sql});
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return r.out;
  }
  // Version, schema and rows: what a refused open must leave as it was.
  std::string contents(const std::filesystem::path& path) {
    // The version is read separately because .dump does not print user_version. The journal mode
    // is in neither output, so a comparison of two results says nothing about it.
    return shell(path, "PRAGMA user_version") + test_support::run_process({"sqlite3", path.string(), ".dump"}).out;
  }
  // Permission bits without the file type. A file that does not exist gives 0, so a missing
  // sidecar fails a comparison with 0600 instead of passing unnoticed.
  static unsigned mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // GoogleTest builds a new fixture object for each test, so each gets its own random folder name.
  // This must stay declared above path_, whose initializer reads it.
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("brask-state-" + kit::uuid::new_v4().to_string());
  const std::filesystem::path path_ = dir_ / "state.sqlite";
};

TEST_F(StateFiles, NewFileInMissingFoldersRunsEveryMigrationOnceInOrder) {
  // SetUp creates only dir_, so "a" and "b" have to be made by the open itself.
  const auto deep = dir_ / "a" / "b" / "state.sqlite";
  auto db = Database::open(deep, three, three_tables);
  ASSERT_TRUE(db) << db.error().to_string();
  db = std::unexpected(StateError{});  // closed

  // The version equals the number of migrations run, here three. WAL mode is stored in the file,
  // so the shell still sees it after the connection is gone.
  EXPECT_EQ(shell(deep, "PRAGMA user_version"), "3\n");
  EXPECT_EQ(shell(deep, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(shell(deep, "SELECT group_concat(n) FROM log"), "1,2,3\n");
  EXPECT_EQ(shell(deep, "SELECT name FROM pragma_table_info('items')"), "id\nsize\n");
}

TEST_F(StateFiles, MigratesFromTheFilesVersionOnly) {
  // The returned database is a temporary that is gone before the next statement, so the file is
  // left closed at version 1.
  ASSERT_TRUE(Database::open(path_, Migrations{three[0]}, Tables{{"log", {"n"}}}));
  EXPECT_EQ(shell(path_, "PRAGMA user_version"), "1\n");
  // Starts at version 1 and runs only the second and third migrations. Running the first again
  // would fail, because the log table already exists.
  ASSERT_TRUE(Database::open(path_, three, three_tables));
  ASSERT_TRUE(Database::open(path_, three, three_tables));  // at the newest version: nothing runs
  EXPECT_EQ(shell(path_, "SELECT group_concat(n) FROM log"), "1,2,3\n");
  EXPECT_EQ(shell(path_, "PRAGMA user_version"), "3\n");
}

TEST_F(StateFiles, OpenersRacingOnANewFileMigrateItOnce) {
  std::vector<std::jthread> openers;
  std::atomic<int> opened = 0;
  for (int i = 0; i < 8; ++i)
    openers.emplace_back([&] {
      auto db = Database::open(path_, three, three_tables);
      EXPECT_TRUE(db) << db.error().to_string();
      if (db) ++opened;
    });
  // Destroying a jthread joins it, so every opener has finished before the counter and the file
  // are read.
  openers.clear();
  EXPECT_EQ(opened, 8);
  // A second run of any migration would show up here as a repeated number, unless its CREATE or
  // ALTER had already failed that opener.
  EXPECT_EQ(shell(path_, "SELECT group_concat(n) FROM log"), "1,2,3\n");
}

TEST_F(StateFiles, RefusedFilesKeepVersionTablesAndRows) {
  struct Case {
    const char* name;
    const char* setup;  // run by the shell on a fresh file
    Migrations migrations;
    Tables tables;
    std::string message;
  };
  // Where the version equals the number of migrations, as in the table, column and reference
  // cases, nothing is left to run and only the checks can refuse the file. "newer" has version 4
  // against three migrations. "unversioned" stays at version 0 but already holds a table, unlike a
  // new file. The failing migration creates items before its NULL insert breaks, so unchanged
  // contents prove that the table was rolled back. The dangling row can be inserted because SQLite
  // leaves foreign keys unenforced by default.
  const std::vector<Case> cases = {
      {"newer", "CREATE TABLE log (n); INSERT INTO log VALUES (9); PRAGMA user_version = 4;", three, three_tables,
       "State database is newer than this build supports."},
      {"unversioned", "CREATE TABLE log (n); INSERT INTO log VALUES (9);", three, three_tables,
       "Unversioned state database is not supported."},
      {"negative version", "CREATE TABLE log (n); PRAGMA user_version = -1;", three, three_tables,
       "Unversioned state database is not supported."},
      {"extra table",
       "CREATE TABLE log (n); CREATE TABLE other (x); INSERT INTO log VALUES (9); PRAGMA user_version = 1;",
       {three[0]},
       {{"log", {"n"}}},
       "State database contains missing or unsupported tables."},
      {"missing table",
       "CREATE TABLE log (n); INSERT INTO log VALUES (9); PRAGMA user_version = 1;",
       {three[0]},
       {{"log", {"n"}}, {"items", {"id"}}},
       "State database contains missing or unsupported tables."},
      {"missing column",
       "CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, folder TEXT); PRAGMA user_version = 1;",
       {"CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, directory TEXT NOT NULL);"},
       {{"model_locations", {"model_id", "directory"}}},
       "State database is missing required columns in model_locations."},
      {"failing migration",
       "CREATE TABLE log (n INTEGER NOT NULL); INSERT INTO log VALUES (1); PRAGMA user_version = 1;",
       {three[0], "CREATE TABLE items (id TEXT); INSERT INTO log VALUES (NULL);", three[2]},
       three_tables,
       "NOT NULL constraint failed: log.n"},
      {"dangling reference",
       "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (parent INTEGER REFERENCES parent(id));"
       "INSERT INTO child VALUES (7); PRAGMA user_version = 1;",
       {"CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (parent INTEGER REFERENCES parent(id));"},
       {{"parent", {"id"}}, {"child", {"parent"}}},
       "State database contains invalid references."},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / (std::string(c.name) + ".sqlite");
    shell(path, c.setup);
    const std::string before = contents(path);
    auto db = Database::open(path, c.migrations, c.tables);
    // Stops the test if the open succeeded, since there would be no error to read below.
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().to_string(), c.message) << c.name;
    EXPECT_EQ(contents(path), before) << c.name;
  }
}

TEST_F(StateFiles, ExtraColumnsAndSqliteTablesAreAccepted) {
  // AUTOINCREMENT makes SQLite create its own sqlite_sequence table. Neither that table nor the id
  // and note columns appear in the table list passed to the open, which names only what is
  // required.
  const Migrations migrations = {
      "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, note TEXT);"
      "INSERT INTO items (name) VALUES ('a');"};
  auto db = Database::open(path_, migrations, Tables{{"items", {"name"}}});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(shell(path_, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            "items\nsqlite_sequence\n");
}

TEST_F(StateFiles, FileAndSidecarsArePrivate) {
  { std::ofstream(path_).flush(); }
  ::chmod(path_.c_str(), 0644);
  const Migrations migrations = {"CREATE TABLE t (v);"};
  auto db = Database::open(path_, migrations, Tables{{"t", {"v"}}});
  ASSERT_TRUE(db) << db.error().to_string();
  // The write happens while the connection is still open, so the WAL and shared-memory files exist
  // when their modes are read; SQLite normally removes them when the last connection closes.
  ASSERT_TRUE(db->connection().execute("INSERT INTO t VALUES (1)"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path_.string() + suffix), 0600u) << suffix;
}

TEST_F(StateFiles, CorruptedCopyFailsItsIntegrityCheck) {
  const Migrations migrations = {"CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, v TEXT NOT NULL);"};
  const Tables tables = {{"t", {"k", "v"}}};
  ASSERT_TRUE(Database::open(path_, migrations, tables));
  // 2,000 rows with an 8-byte key and a 50-byte value come to more than 100,000 bytes, so the file
  // reaches well past the page damaged below.
  shell(path_,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT printf('key%05d', i), printf('%050d', i) FROM n;");

  const auto copy = dir_ / "copy.sqlite";
  // Copying the main file alone is enough: the shell was the last connection, and closing it moves
  // the WAL's content into the database file.
  std::filesystem::copy_file(path_, copy);
  {
    // Garbage over the cell pointers of a b-tree page in the middle of the file.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    // With 4,096-byte pages this is byte 36,872: the tenth page starts at 36,864, and a leaf
    // page's header takes its first 8 bytes. The 32 bytes written there cover sixteen two-byte
    // cell pointers, each becoming 65,535, far outside the page.
    f.seekp(9 * 4096 + 8);
    const std::array<char, 32> garbage = [] {
      std::array<char, 32> a;
      a.fill('\xff');
      return a;
    }();
    f.write(garbage.data(), garbage.size());
  }
  auto corrupted = Database::open(copy, migrations, tables);
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error().to_string(), "State database failed its integrity check.");
  // The undamaged original still opens, so the refusal comes from the overwritten bytes and not
  // from the added rows.
  EXPECT_TRUE(Database::open(path_, migrations, tables));
}

TEST_F(StateFiles, OpenFailuresNameTheirCause) {
  // A folder where the file should be.
  std::filesystem::create_directories(path_);
  auto on_folder = Database::open(path_, three, three_tables);
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().kind, StateError::Kind::io);
  EXPECT_EQ(on_folder.error().to_string(), path_.string() + ": Is a directory");

  // A file that is not a database opens, then fails on its first statement.
  const auto text = dir_ / "text.sqlite";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // open. The file must not be empty, because SQLite takes an empty file for a new database.
  std::ofstream(text) << std::string(4096, 'x');
  auto not_db = Database::open(text, three, three_tables);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().to_string(), "file is not a database");

  // A file where a folder should be.
  auto under_file = Database::open(text / "x.sqlite", three, three_tables);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, StateError::Kind::io) << under_file.error().to_string();
}

TEST(StateOpen, ReturnedConnectionHasTheSettingsInForce) {
  const auto dir = std::filesystem::temp_directory_path() / ("brask-state-" + kit::uuid::new_v4().to_string());
  auto db = Database::open(dir / "s.sqlite", three, three_tables);
  ASSERT_TRUE(db) << db.error().to_string();
  // Settings such as foreign_keys and busy_timeout belong to one connection, so they are read
  // through this one; the shell would report its own values.
  auto& c = db->connection();
  const std::vector<std::pair<const char*, std::int64_t>> pragmas = {
      {"PRAGMA foreign_keys", 1},          {"PRAGMA synchronous", 1},
      {"PRAGMA wal_autocheckpoint", 1000}, {"PRAGMA journal_size_limit", 67108864},
      {"PRAGMA busy_timeout", 5000},
  };
  for (const auto& [sql, value] : pragmas) EXPECT_EQ(c.query_one<std::int64_t>(sql).value(), value) << sql;
  EXPECT_EQ(c.query_one<std::string>("PRAGMA journal_mode").value(), "wal");
  // An open that left its migration transaction unfinished would be caught here.
  EXPECT_FALSE(c.in_transaction());
  std::filesystem::remove_all(dir);
}

// Another process holds the file locked while we open it, with the waits
// shortened: a short hold is waited out, a long one fails with SQLite's
// busy error. A file in rollback-journal mode meets the lock at the WAL
// switch (our retry loop); a WAL file meets it at BEGIN IMMEDIATE (SQLite's
// busy timeout).
class StateLocks : public StateFiles {
 protected:
  // Starts Python holding `begin` on the file; returns once it holds it.
  kit::sys::Child hold(const std::string& begin, const std::string& seconds) {
    // With isolation_level=None Python starts no transactions of its own, so the lock is exactly
    // the one `begin` takes. The line is flushed because output to a pipe is otherwise buffered,
    // and the parent would wait for it until its deadline.
    auto child = kit::sys::Child::spawn({"/usr/bin/python3", "-c",
                                         "import sqlite3, sys, time\n"
                                         "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                         "c.execute(sys.argv[2])\n"
                                         "print('locked', flush=True)\n"
                                         "time.sleep(float(sys.argv[3]))\n"
                                         "c.execute('COMMIT')\n",
                                         path_.string(), begin, seconds},
                                        {.out = kit::sys::Stdio::pipe});
    EXPECT_TRUE(child);
    std::string buffer;
    auto line = kit::sys::read_line(child->stdout_fd(), buffer, test_support::hang_deadline());
    EXPECT_TRUE(line && *line == std::optional<std::string>("locked"));
    return std::move(*child);
  }

  // A hold that is never released meets the short waits; one that is
  // released must be waited out however slowly the holder gets to it.
  const OpenSettings quick = {.wal_deadline = 1500ms, .wal_retry = 10ms, .busy_timeout = 1500ms};
  const OpenSettings patient = {.wal_deadline = test_support::kEventualDeadline,
                                .wal_retry = 10ms,
                                .busy_timeout = test_support::kEventualDeadline};
  const Migrations migrations = {"CREATE TABLE t (v);"};
  const Tables tables = {{"t", {"v"}}};
};

TEST_F(StateLocks, ShortHoldsAreWaitedOutLongOnesFailBusy) {
  struct Case {
    bool wal_file;
    const char* begin;
    const char* seconds;
    bool opens;
  };
  const Case cases[] = {
      {false, "BEGIN EXCLUSIVE", "0.1", true},
      {false, "BEGIN EXCLUSIVE", "30", false},
      {true, "BEGIN IMMEDIATE", "0.1", true},
      {true, "BEGIN IMMEDIATE", "30", false},
  };
  for (const auto& c : cases) {
    // The journal mode is stored in the file, so each case starts from an empty folder and cannot
    // inherit WAL mode from the one before.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Database::open leaves the file in WAL mode, while the shell leaves a new file in
    // rollback-journal mode. Both end at version 1 with table t, so the timed open has no
    // migration to run.
    if (c.wal_file)
      ASSERT_TRUE(Database::open(path_, migrations, tables));
    else
      shell(path_, "CREATE TABLE t (v); PRAGMA user_version = 1;");
    auto holder = hold(c.begin, c.seconds);
    auto db = Database::open(path_, migrations, tables, c.opens ? patient : quick);
    EXPECT_EQ(bool(db), c.opens) << c.begin << " " << c.seconds;
    if (!db) {
      EXPECT_EQ(db.error().to_string(), "database is locked");
      ASSERT_TRUE(db.error().sqlite);
      EXPECT_TRUE(db.error().sqlite->busy());
    }
    // Ends a 30-second holder at once instead of sleeping it out; the wait then reaps the process
    // before the next case deletes the folder.
    holder.kill();
    (void)holder.wait();
  }
}

}  // namespace
}  // namespace brask_state
