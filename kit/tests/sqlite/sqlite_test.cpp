/*
 * Runs the SQLite wrapper against real databases, in memory or in a temporary file, and checks
 * both results and exact error texts. A Connection prepares statements, which are bound, stepped
 * and then read by column; transactions, savepoints and backups work on connections that must
 * outlive them. Failures come back as results, which the helpers here unwrap: one records a
 * failure and goes on with a default value, the other throws and so ends the test.
 */
#include "kit/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "kit/uuid/uuid.h"

namespace kit::sqlite {
namespace {

// The value of a result that must have succeeded.
template <class T>
T ok(Result<T> r) {
  // The message is evaluated only when the check fails, so error() is not touched on a success.
  // After a failure the caller gets T{}, and the test runs on.
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : T{};
}

// The value of a result that must have succeeded, for types without a
// default value.
template <class T>
T take(Result<T> r) {
  // GoogleTest reports the exception as a failure of the running test, so the lines after the call
  // never see a missing value.
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// Declared ahead of its definition so that the load test can stay the first one registered.
Connection memory();

// Each test runs in a process of its own under CTest: this one sees a
// process that has opened no database yet, so start-up never mapped SQLite.
TEST(Sqlite, LibraryLoadsWithTheFirstConnection) {
  // Linux lists the mapped files of a process here, so the library's name shows whether it is
  // loaded. A connection opened earlier in the same process would make the first check fail.
  std::ifstream before("/proc/self/maps");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}).find("libsqlite3"), std::string::npos);
  auto db = memory();
  std::ifstream after("/proc/self/maps");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(after), {}).find("libsqlite3"), std::string::npos);
}

// Each call opens a new, private database, so two results of memory() share no tables.
Connection memory() {
  auto db = Connection::open(":memory:");
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

// A database file in a fresh directory, removed afterwards.
class SqliteFile : public ::testing::Test {
 protected:
  // Makes only the directory; the database file appears when a test opens it, which lets a test
  // check that a refused open left none.
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The random name keeps tests that run at the same time apart. path_ is built from this member,
  // so it has to be declared after it.
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kit-sqlite-" + kit::uuid::new_v4().to_string());
  const std::string path_ = (dir_ / "db.sqlite").string();
};

TEST(Sqlite, BindsAndReadsEveryTypeUnchanged) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a, b, c, d, e, f);"));
  // The length is given because a plain C string would end at the nul after four bytes. The count
  // is 16 since é takes two bytes in UTF-8.
  const std::string text("nul \0 inside, é", 16);
  const Blob blob = {0, 1, 0xff};
  // The integer is -(2^53 + 1), which no double can hold, so a detour through floating point would
  // show. Both nullptr and an empty optional are bound as NULL.
  auto inserted = db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", std::int64_t{-9007199254740993}, 0.25,
                             text, blob, nullptr, std::optional<std::string>());
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(*inserted, 1);

  auto stmt = db.prepare("SELECT a, b, c, d, e, f FROM t");
  ASSERT_TRUE(stmt);
  // step() answers true while there is a row to read and false at the end, and a failure is a
  // third outcome, the result's error.
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->get<std::int64_t>(0), -9007199254740993);
  EXPECT_EQ(stmt->get<double>(1), 0.25);
  EXPECT_EQ(stmt->get<std::string>(2), text);
  EXPECT_EQ(stmt->get<Blob>(3), blob);
  EXPECT_EQ(ok(stmt->get<std::optional<std::string>>(4)), std::optional<std::string>());
  EXPECT_EQ(ok(stmt->get<std::optional<std::int64_t>>(5)), std::optional<std::int64_t>());
  // The nearest doubles are ...992 and ...994, and the tie rounds to the even one, ...992.
  EXPECT_EQ(stmt->get<double>(0), -9007199254740992.0);  // an integer may be read as a real
  EXPECT_EQ(stmt->column_name(2), "c");
  EXPECT_EQ(stmt->step(), false);
}

TEST(Sqlite, BindsEveryIntegerWidthThatFits) {
  Connection db = memory();
  // true binds as 1, so the sum is 1 + 2 - 3 + 4 = 4.
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT ?1 + ?2 + ?3 + ?4", true, std::uint8_t{2}, -3, 4ULL)),
            std::optional<std::int64_t>(4));
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT ?1", std::uint64_t{9223372036854775807ULL})),
            std::optional<std::int64_t>(9223372036854775807LL));
  // 2^63 is one past the largest value SQLite can store as an integer; it is refused instead of
  // wrapping to a negative number.
  auto above = db.query_one<std::int64_t>("SELECT ?1", std::uint64_t{9223372036854775808ULL});
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message, "parameter 1 is above the signed 64-bit integer range");
}

TEST(Sqlite, CountsParametersAndEveryChangedRow) {
  Connection db = memory();
  // The count is the highest parameter number, not how many appear: ?1 and ?3 give 3.
  auto numbered = db.prepare("SELECT ?1, ?3");
  auto none = db.prepare("PRAGMA table_info(t)");
  ASSERT_TRUE(numbered && none);
  EXPECT_EQ(numbered->parameter_count(), 3);
  EXPECT_EQ(none->parameter_count(), 0);
  // Two inserted and two updated rows make a total of 4, while changes() covers just the last
  // statement, the update of 2.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2); UPDATE t SET a = a + 1;"));
  EXPECT_EQ(db.changes(), 2);
  EXPECT_EQ(db.total_changes(), 4);
  ASSERT_TRUE(db.execute_batch("ALTER TABLE t ADD COLUMN b; UPDATE t SET a = a WHERE 0;"));
  EXPECT_EQ(db.total_changes(), 4);  // schema changes and empty updates count nothing
}

TEST(Sqlite, ReadsOnlyTheTypeAColumnHolds) {
  struct Case {
    const char* value;
    Type type;
    const char* read_as_text;  // the error reading it as text, or "" when it reads
  };
  const Case cases[] = {
      {"'x'", Type::text, ""},
      {"42", Type::integer, "column 0 (v) holds integer, not text"},
      {"4.5", Type::real, "column 0 (v) holds real, not text"},
      {"x'00'", Type::blob, "column 0 (v) holds blob, not text"},
      {"NULL", Type::null, "column 0 (v) holds null, not text"},
  };
  Connection db = memory();
  for (const auto& c : cases) {
    // The alias fixes the column name that the expected messages quote.
    auto stmt = db.prepare(std::string("SELECT ") + c.value + " AS v");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->step(), true);
    EXPECT_EQ(stmt->column_type(0), c.type) << c.value;
    auto text = stmt->get<std::string>(0);
    auto view = stmt->get<std::string_view>(0);
    if (*c.read_as_text == 0) {
      EXPECT_EQ(text.value_or(""), "x") << c.value;
      EXPECT_EQ(view.value_or(""), "x") << c.value;
      continue;
    }
    ASSERT_FALSE(text) << c.value;
    EXPECT_EQ(text.error().message, c.read_as_text);
    // primary() gives the basic result code, which also matches when the full code is an extended
    // one.
    EXPECT_EQ(text.error().primary(), SQLITE_MISMATCH);
    ASSERT_FALSE(view) << c.value;
    EXPECT_EQ(view.error().message, c.read_as_text);
    // Present values of another type are refused in the optional form too.
    if (c.type != Type::null) {
      // The optional form turns NULL into an empty optional, but it does not hide a wrong type.
      EXPECT_FALSE(stmt->get<std::optional<std::string>>(0)) << c.value;
    }
  }
  auto stmt = db.prepare("SELECT '42'");
  ASSERT_EQ(stmt->step(), true);
  // SQLite's own column functions would convert '42' to 42; the typed read refuses it.
  EXPECT_FALSE(stmt->get<std::int64_t>(0));  // text is not an integer
}

TEST(Sqlite, ValuesComeByStorageClassWithBadUtf8TextAsBlob) {
  Connection db = memory();
  // The cast relabels bytes as text without checking them. 0xff cannot occur in UTF-8, so that
  // column comes back as a Blob, while the valid 'é' stays a string.
  auto st = take(db.prepare("SELECT NULL, 7, 2.5, 'é', CAST(x'ff41' AS TEXT), x'00ff', x''"));
  ASSERT_TRUE(ok(st.step()));
  EXPECT_EQ(st.value(0), Value(std::monostate{}));
  EXPECT_EQ(st.value(1), Value(std::int64_t{7}));
  EXPECT_EQ(st.value(2), Value(2.5));
  EXPECT_EQ(st.value(3), Value(std::string("é")));
  EXPECT_EQ(st.value(4), Value(Blob{0xff, 0x41}));
  EXPECT_EQ(st.value(5), Value(Blob{0x00, 0xff}));
  // SQLite returns a null pointer for a zero-length blob, so it can be told from NULL only by the
  // column's type.
  EXPECT_EQ(st.value(6), Value(Blob{}));
}

TEST(Sqlite, BindsValuesAndAnEmptyBlobAsABlobNotNull) {
  Connection db = memory();
  // SQLite binds NULL when given a null blob pointer, which an empty vector may well have.
  // length() separates the two cases: 0 for an empty blob, NULL for NULL.
  auto st = take(db.prepare("SELECT typeof(?1), typeof(?2), typeof(?3), length(?3)"));
  // Parameters are numbered from 1, columns from 0.
  ASSERT_TRUE(st.bind(1, Value(std::monostate{})));
  ASSERT_TRUE(st.bind(2, Value(std::string("x"))));
  ASSERT_TRUE(st.bind(3, Value(Blob{})));
  ASSERT_TRUE(ok(st.step()));
  EXPECT_EQ(ok(st.get<std::string>(0)), "null");
  EXPECT_EQ(ok(st.get<std::string>(1)), "text");
  EXPECT_EQ(ok(st.get<std::string>(2)), "blob");
  EXPECT_EQ(ok(st.get<std::int64_t>(3)), 0);
}

TEST(Sqlite, ConstraintFailuresAreClassified) {
  Connection db = memory();
  ASSERT_TRUE(
      db.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'x'));"
                       "INSERT INTO t VALUES (1, 'a');"));
  // One statement for each kind of constraint in the table: primary key, NOT NULL and CHECK.
  for (const char* sql :
       {"INSERT INTO t VALUES (1, 'b')", "INSERT INTO t VALUES (2, NULL)", "INSERT INTO t VALUES (3, 'x')"}) {
    auto r = db.execute(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(r.error().constraint()) << sql;
  }
  // A missing table is an error as well, but must not be taken for a constraint failure.
  auto other = db.execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().constraint());
}

TEST_F(SqliteFile, NamesItsFileButNotAMemoryDatabase) {
  auto file = Connection::open(path_);
  ASSERT_TRUE(file) << file.error().message;
  // SQLite reports the resolved path, and the temporary directory may be reached through a link.
  // canonical() needs an existing file, so the open comes first.
  EXPECT_EQ(std::filesystem::path(file->file_name()), std::filesystem::canonical(path_));
  EXPECT_EQ(memory().file_name(), "");
}

TEST_F(SqliteFile, BackupCopiesEveryPageInSteps) {
  Connection source = take(Connection::open(path_));
  // 2000 blobs of 200 bytes fill about a hundred pages of 4096 bytes, so steps of 10 pages need
  // several calls.
  ASSERT_TRUE(
      source.execute_batch("CREATE TABLE t (v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                           "n WHERE i < 2000) INSERT INTO t SELECT randomblob(200) FROM n;"));
  Connection copy = memory();
  auto backup = take(Backup::begin(copy, source));
  int steps = 0;
  while (!ok(backup.step(10))) ++steps;
  // The destination must not be used while the backup is open, so finish() comes before the
  // queries on the copy.
  ASSERT_TRUE(backup.finish());
  EXPECT_GT(steps, 1);
  EXPECT_EQ(ok(copy.query_one<std::int64_t>("SELECT count(*) FROM t")), 2000);
  EXPECT_EQ(ok(copy.query_one<std::string>("PRAGMA quick_check")), "ok");
}

TEST_F(SqliteFile, BackupFromALockedSourceAnswersBusy) {
  Connection source = take(Connection::open(path_));
  ASSERT_TRUE(source.execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (1);"));
  Connection writer = take(Connection::open(path_));
  // The exclusive lock keeps `source` from reading the file, although it opened the database
  // first.
  ASSERT_TRUE(writer.execute_batch("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);"));
  Connection copy = memory();
  auto backup = take(Backup::begin(copy, source));
  // A negative count asks for all remaining pages at once. The lock has to surface as an error,
  // not as the false that means more pages are left.
  auto step = backup.step(-1);
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().busy()) << step.error().message;
  ASSERT_TRUE(writer.execute_batch("ROLLBACK;"));
}

TEST(Sqlite, ConversionFailuresNameColumnKindAndCause) {
  const auto e = SqliteError::conversion_failure(24, Type::text, "expected value at line 1 column 1");
  EXPECT_EQ(e.code, SQLITE_MISMATCH);
  EXPECT_EQ(e.conversion, (ColumnConversion{24, Type::text, "expected value at line 1 column 1"}));
  EXPECT_EQ(e.message, "Conversion error from type text at index: 24, expected value at line 1 column 1");
  // Plain type mismatches are not conversion failures.
  Connection db = memory();
  auto stmt = db.prepare("SELECT 1");
  ASSERT_TRUE(stmt && ok(stmt->step()));
  // This error has the mismatch code too, so the code alone does not tell the two apart; the
  // `conversion` member does.
  EXPECT_FALSE(stmt->get<std::string>(0).error().conversion);
}

TEST(Sqlite, ErrorsCarrySqliteCodeAndMessage) {
  Connection db = memory();
  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");

  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
  // Without an open transaction each statement commits by itself, so the first insert stays, the
  // second fails and the third is not run: one row.
  auto batch = db.execute_batch(
      "INSERT INTO t (v) VALUES ('a'); INSERT INTO missing VALUES (1); INSERT INTO t (v) VALUES ('c');");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "no such table: missing");
  // The batch stopped at the failing statement.
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT count(*) FROM t")), std::optional<std::int64_t>(1));

  auto constraint = db.execute("INSERT INTO t (v) VALUES (?1)", nullptr);
  ASSERT_FALSE(constraint);
  // `code` holds SQLite's extended code, which names the kind of constraint.
  EXPECT_EQ(constraint.error().code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(constraint.error().message, "NOT NULL constraint failed: t.v");

  // A prepared statement is a single one; text with several goes through execute_batch.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
  // A query without rows is a success with an empty optional, not an error.
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT 1 WHERE 0")), std::optional<std::int64_t>());
}

TEST(Sqlite, TransactionsCommitOrRollBack) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (v INTEGER);"));
  {
    auto tx = Transaction::begin(db, Transaction::Mode::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db.in_transaction());
  }  // dropped unfinished
  // Leaving the block without a commit rolled the insert back and closed the transaction, so a new
  // one can begin below.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT count(*) FROM t")), std::optional<std::int64_t>(0));

  auto tx = Transaction::begin(db);
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->commit());  // already ended
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT v FROM t")), std::optional<std::int64_t>(2));
}

TEST(Sqlite, FailedCommitRollsBack) {
  Connection db = memory();
  ASSERT_TRUE(
      db.execute_batch("PRAGMA foreign_keys = ON;"
                       "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(db.execute("INSERT INTO c VALUES (7)"));  // dangling until commit
  // The deferred check runs at commit. SQLite itself keeps the transaction open after such a
  // failure, so the wrapper has to roll back for the connection to be usable again.
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(ok(db.query_one<std::int64_t>("SELECT count(*) FROM c")), std::optional<std::int64_t>(0));
}

TEST(Sqlite, SavepointsNestInsideATransaction) {
  Connection db = memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (v INTEGER);"));
  // Of the four inserts, 3 is rolled back by hand and 4 by dropping its savepoint. 2 passes to the
  // transaction when `outer` is released, which leaves "1,2".
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  {
    auto outer = Savepoint::begin(db);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    {
      auto inner = Savepoint::begin(db);
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
      ASSERT_TRUE(inner->rollback());
    }
    {
      auto dropped = Savepoint::begin(db);
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES (4)"));
    }
    ASSERT_TRUE(outer->release());
  }
  // Releasing the outermost savepoint ends neither the transaction nor its chance to roll back;
  // the rows become permanent at the commit.
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(ok(db.query_one<std::string>("SELECT group_concat(v) FROM t")), std::optional<std::string>("1,2"));
}

TEST_F(SqliteFile, ALockedDatabaseAnswersBusy) {
  auto writer = Connection::open(path_);
  auto other = Connection::open(path_);
  ASSERT_TRUE(writer && other);
  ASSERT_TRUE(writer->execute_batch("CREATE TABLE t (v INTEGER);"));
  // Immediate mode takes the write lock at begin rather than at the first write, so the second
  // begin meets it without any insert.
  auto held = Transaction::begin(*writer, Transaction::Mode::immediate);
  ASSERT_TRUE(held);
  // With no waiting time the refusal comes at once.
  ASSERT_TRUE(other->set_busy_timeout(std::chrono::milliseconds(0)));
  auto busy = Transaction::begin(*other, Transaction::Mode::immediate);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().busy());
  EXPECT_EQ(busy.error().message, "database is locked");
  ASSERT_TRUE(held->commit());
  // The temporary transaction is dropped at the end of the statement, which rolls it back.
  EXPECT_TRUE(Transaction::begin(*other, Transaction::Mode::immediate));
}

TEST_F(SqliteFile, OpenReportsWhySqliteRefused) {
  // SQLite creates a missing file but not a missing directory.
  auto missing = Connection::open((dir_ / "absent" / "db.sqlite").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().primary(), SQLITE_CANTOPEN);
  // Read-only mode needs an existing file, and the refused open must not leave one behind.
  EXPECT_FALSE(Connection::open(path_, {.read_only = true}));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace kit::sqlite
