// The generic table work of the recovery: quoting, columns, row maps, row
// copies and AUTOINCREMENT counters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "ilvo/models/recovery/tables.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;

TEST(RecoveryTables, QuotesIdentifiers) {
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  // A quote inside the name is doubled, as SQL asks: a"b becomes "a""b". Without that the name
  // would end early and the rest would be read as SQL.
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  // An empty name is quoted like any other and not refused.
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

TEST(RecoveryTables, ColumnInfoMarksKeysRequired) {
  auto db = connect();
  // The four columns cover a key, a NOT NULL column with a default, a plain one and one with no
  // declared type. The key counts as required although its declaration does not say NOT NULL. A
  // default is kept as its SQL text, quotes included, so '{}' is four characters; a missing type
  // is an empty string.
  exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT NOT NULL DEFAULT '{}', b REAL, c)");
  const std::vector<ColumnInfo> expected{{"id", "INTEGER", true, std::nullopt, true},
                                         {"a", "TEXT", true, "'{}'"},
                                         {"b", "REAL", false, std::nullopt},
                                         {"c", "", false, std::nullopt}};
  EXPECT_EQ(*table_column_info(db, "t"), expected);
  // An unknown table is a success with no columns, so callers that care must test for emptiness.
  EXPECT_TRUE(table_column_info(db, "missing")->empty());
}

TEST(RecoveryTables, RowsAreReadByStorageClass) {
  auto db = connect();
  // Builds a row with several storage classes and with the name a used twice. The bytes c3 28 are
  // cast to TEXT but are not valid UTF-8, since c3 must be followed by a byte from 80 to bf; such
  // text is handed over as a RowBlob, with its bytes unchanged.
  auto st = db.prepare("SELECT 1 AS a, 'x' AS b, CAST(x'c328' AS TEXT) AS c, NULL AS d, 2.5 AS e, 'later' AS a");
  ASSERT_TRUE(st && *st->step());
  auto row = read_row_values(*st, statement_columns(*st));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("a"), RowValue(std::string("later")));  // the later column of a name wins
  EXPECT_EQ(row->at("c"), RowValue(RowBlob{"\xc3\x28"}));
  EXPECT_EQ(row->at("d"), RowValue(std::monostate{}));
  EXPECT_EQ(row->at("e"), RowValue(2.5));
  // The statement has six columns and seven names are given. The mismatch is an error, so no name
  // is paired with a column that does not exist.
  EXPECT_FALSE(read_row_values(*st, {"a", "b", "c", "d", "e", "f", "g"}));
}

TEST(RecoveryTables, TextFieldAccess) {
  // One field for each situation: text, NULL and a number; x stands for an absent column. The two
  // readers differ only on NULL, which the required one refuses and the optional one returns as
  // nullopt. An absent column is an error for both.
  const RowValues row{{"t", std::string("v")}, {"n", std::monostate{}}, {"i", std::int64_t{1}}};
  EXPECT_EQ(required_text_field(row, "t").value(), "v");
  EXPECT_EQ(required_text_field(row, "n").error(), "Invalid or missing n");
  EXPECT_EQ(required_text_field(row, "x").error(), "Invalid or missing x");
  EXPECT_EQ(optional_text_field(row, "n").value(), std::nullopt);
  EXPECT_EQ(optional_text_field(row, "i").error(), "Invalid or missing i");
  EXPECT_EQ(optional_text_field(row, "x").error(), "Invalid or missing x");
}

TEST(RecoveryTables, CopiesReplaceTheSeededRegistryAndDefaultProject) {
  auto source = new_database();
  exec(source,
       "UPDATE projects SET name = 'Mine' WHERE id = 'ProjectDefault';"
       "INSERT INTO projects (id, name) VALUES ('p2', 'Two');");
  // The new target already has its own registry row and ProjectDefault, so the copied rows meet
  // existing keys and have to replace those rows.
  auto target = new_database();
  for (std::string_view table : {"registry", "projects"}) ASSERT_TRUE(copy_table_rows(source, target, table));
  EXPECT_EQ(rows(target, "SELECT * FROM registry"), "1|NULL");
  // The source's name for ProjectDefault has won, the key is there once, and p2 has been added
  // beside it.
  EXPECT_EQ(rows(target, "SELECT id, name FROM projects ORDER BY id"), "ProjectDefault|Mine\np2|Two");
}

TEST(RecoveryTables, InsertKeepsEmptyBlobsAndBindsMissingColumnsAsNull) {
  auto db = connect();
  exec(db, "CREATE TABLE t (a, b)");
  const std::vector<ColumnInfo> columns{{"a", "", false, {}}, {"b", "", false, {}}};
  // The row gives a as a blob of no bytes and leaves b out. SQLite binds NULL when a blob's data
  // pointer is null, so an empty blob needs care to stay a blob; the absent b becomes NULL.
  ASSERT_TRUE(insert_rebuilt_row(db, "t", columns, RowValues{{"a", RowBlob{}}}));
  EXPECT_EQ(rows(db, "SELECT typeof(a), typeof(b) FROM t"), "blob|null");
}

// A source table whose statement adds computed columns (a file another
// program changed, or one made to attack): its rows are read by the
// columns stored in them, and no expression of the file's is evaluated.
// Each expression here fails when evaluated, so reading one loses the rows.
TEST(RecoveryTables, ReadingASourceEvaluatesNoneOfItsExpressions) {
  auto source = new_database();
  // json() fails on malformed text, and abs() overflows on the smallest 64-bit integer, which has
  // no positive counterpart. Both columns are virtual, so they are computed only when read, and
  // adding them to a table that has rows succeeds.
  exec(source,
       "INSERT INTO projects (id, name) VALUES ('p2', 'Two');"
       "ALTER TABLE projects ADD COLUMN bad AS (json('not json'));"
       "ALTER TABLE projects ADD COLUMN worse TEXT AS (abs(-9223372036854775807 - 1)) VIRTUAL;");
  // count(*) reads no column, so it works in spite of the failing expressions and confirms that
  // two rows are there to be found.
  ASSERT_EQ(rows(source, "SELECT count(*) FROM projects"), "2");
  std::vector<std::string> read;
  // The true argument asks for reading by text id, which is how projects is keyed. The callback
  // gets ownership of each row and returns success to go on.
  auto lost = for_each_readable_row(source, "projects", true, [&](RowValues&& row) -> Result<void> {
    EXPECT_FALSE(row.contains("bad") || row.contains("worse"));
    read.emplace_back(required_text_field(row, "id").value_or("?"));
    return {};
  });
  ASSERT_TRUE(lost) << lost.error().render_for_stderr();
  // An empty list means that no stretch of rows had to be given up.
  EXPECT_TRUE(lost->empty());
  EXPECT_EQ(read, (std::vector<std::string>{"ProjectDefault", "p2"}));
  auto target = new_database();
  // The copy must succeed as well, into a target whose projects table has no such computed
  // columns.
  auto copied = copy_table_rows(source, target, "projects");
  ASSERT_TRUE(copied) << copied.error().render_for_stderr();
  EXPECT_EQ(rows(target, "SELECT id FROM projects ORDER BY id"), "ProjectDefault\np2");
}

// AUTOINCREMENT numbers a new row above the counter in sqlite_sequence. The carried counter must
// therefore be at least the source's highest, or an id used before could be given out again.
TEST(RecoveryTables, SequencesOnlyRise) {
  struct Case {
    const char* name;
    const char* source_sql;
    const char* target_sql;
    std::int64_t expected;
  };
  // The result is the highest of the source's counter, its largest integer id and the target's
  // counter. A counter of 800 beats id 500; with no counter table the id 500 is used. The text
  // '9999' is passed over for 3, although SQLite sorts text above integers and a bare max(id)
  // would choose it. A target at 900 is not lowered by a source at 5.
  const Case cases[] = {
      {"sequence above ids",
       "INSERT INTO requests (id, started_at, status, requested_url) VALUES (500, 1, 's', 'u');"
       "UPDATE sqlite_sequence SET seq = 800 WHERE name = 'requests';",
       "", 800},
      {"no sequence table", "CREATE TABLE requests (id INTEGER PRIMARY KEY); INSERT INTO requests VALUES (500);", "",
       500},
      {"text ids do not count",
       "CREATE TABLE x (y); DROP TABLE events; CREATE TABLE events (id, v);"
       "INSERT INTO events VALUES ('9999', 1), (3, 2);",
       "", 3},
      {"target already higher", "INSERT INTO requests (id, started_at, status, requested_url) VALUES (5, 1, 's', 'u');",
       "INSERT INTO requests (id, started_at, status, requested_url) VALUES (900, 1, 's', 'u');", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = connect();
    exec(source, "PRAGMA foreign_keys = OFF");
    // This case creates its own requests table without AUTOINCREMENT, so its source must stay
    // empty until then; the migration would create the table and a counter. The case names steer
    // the flow here and below, so renaming one changes what is tested.
    if (std::string(c.name) != "no sequence table") {
      ASSERT_TRUE(agent::migrate_schema(source, "s"));
    }
    exec(source, c.source_sql);
    auto target = new_database();
    exec(target, c.target_sql);
    ASSERT_TRUE(carry_sequence_high_water(source, target));
    const std::string table = std::string(c.name) == "text ids do not count" ? "events" : "requests";
    EXPECT_EQ(one<std::int64_t>(target, "SELECT seq FROM sqlite_sequence WHERE name = '" + table + "'"), c.expected);
  }
}

// The disk is named only when it is the cause.
// A seeded table of damaged pages (one to three leaves, or the overflow
// page of a long row) in a table read in rowid order and in one read by a
// text id: every row off the damaged leaves is handed over once, as stored,
// in its table's order; the rows on them are missing, each inside a
// stretch the reader names, and no row handed over lies inside one.
TEST(RecoveryTables, ReadsEveryRowPastDamagedPages) {
  TempDir dir;
  const std::string pristine = dir.file("pristine.sqlite3");
  {
    // The block closes the connection before the file is copied, so the copies are taken from a
    // finished database.
    auto db = connect(pristine);
    // 3000 rows get ids 3, 6, ... 9000, leaving gaps between rowids. Every 500th body has 5000
    // digits, too long for a 4096-byte page, and spills onto an overflow page. by_text multiplies
    // the ids modulo the prime 9001, which keeps them distinct but shuffles them: 3 becomes k05755
    // and 6 becomes k02509, so text order and rowid order differ. Zero padding makes text order
    // equal number order.
    exec(db,
         "CREATE TABLE by_rowid (id INTEGER PRIMARY KEY, body TEXT);"
         "CREATE TABLE by_text (id TEXT PRIMARY KEY, body TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO by_rowid SELECT i * 3, printf('%0*d', CASE WHEN i % 500 = 0 THEN 5000 ELSE 60 END, i) FROM n;"
         "INSERT INTO by_text SELECT printf('k%05d', (id * 7919) % 9001), body FROM by_rowid;");
  }
  // A page as dbstat reports it: its number, counted from 1, and its cells, which on a table leaf
  // are the rows it holds.
  struct Page {
    std::int64_t number, cells;
    bool overflow;
  };
  for (const char* table : {"by_rowid", "by_text"}) {
    SCOPED_TRACE(table);
    const bool by_id = std::string(table) == "by_text";
    std::map<std::int64_t, RowValues> stored;  // by rowid
    std::vector<Page> pages;
    {
      auto db = connect(pristine);
      // The alias keeps the rowid apart from the id column. In by_rowid the two are the same
      // column, and under one name they would merge in the row map, so the erase below would
      // remove the id too.
      auto st = db.prepare(std::string("SELECT rowid AS stored_rowid, * FROM ") + table);
      ASSERT_TRUE(st);
      auto names = statement_columns(*st);
      while (*st->step()) {
        auto row = read_row_values(*st, names);
        const auto rowid = std::get<std::int64_t>(row->at(names[0]));
        row->erase(names[0]);
        stored.emplace(rowid, std::move(*row));
      }
      // Filtering by the table's name leaves out the index behind the text key. Interior pages are
      // left out too, as damage there would cut off many leaves and the expected loss could not be
      // counted from cells.
      auto leaves = db.prepare(std::string("SELECT pageno, ncell, pagetype FROM dbstat WHERE name = '") + table +
                               "' AND pagetype IN ('leaf', 'overflow') ORDER BY pageno");
      // The dbstat table exists only where SQLite was built with it; this assertion shows the
      // reason when it was not.
      ASSERT_TRUE(leaves) << leaves.error().message;
      while (*leaves->step())
        pages.push_back(
            {*leaves->get<std::int64_t>(0), *leaves->get<std::int64_t>(1), *leaves->get<std::string>(2) == "overflow"});
    }
    // Enough pages for varied damage. The draw below also needs at least three leaves and one
    // overflow page, or it would not end.
    ASSERT_GT(pages.size(), 20u);
    // The fixed seed gives the same damage on each run. The generator carries on from round to
    // round, so a single round cannot be repeated without the ones before it.
    std::mt19937 random(60);
    for (int seed = 0; seed < 40; ++seed) {
      SCOPED_TRACE(seed);
      // Distinct pages: leaves only, or one overflow page.
      std::set<std::size_t> chosen;
      // Rounds 3, 7, 11 and so on damage one overflow page; the others damage 1 + seed % 3 leaves,
      // so round 4 takes two and round 5 three.
      const bool overflow = seed % 4 == 3;
      // A page of the wrong kind or one already chosen adds nothing to the set, and the loop draws
      // again.
      while (chosen.size() < (overflow ? 1u : 1u + static_cast<unsigned>(seed % 3))) {
        const std::size_t i = random() % pages.size();
        if (pages[i].overflow == overflow) chosen.insert(i);
      }
      const std::string path = dir.file("damaged.sqlite3");
      // Starts from an undamaged file again, so damage does not build up over the rounds.
      std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
      std::int64_t lost_expected = 0;
      {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (auto i : chosen) {
          // Pages count from 1, so page 5 starts at byte 16384. The offset and the length written
          // assume 4096-byte pages.
          f.seekp((pages[i].number - 1) * 4096);
          // The fill byte is not a valid type for a b-tree page, so SQLite reports a leaf filled
          // with it as malformed and does not read false rows from it.
          f.write(std::string(4096, '\xa5').data(), 4096);
          lost_expected += pages[i].cells;
        }
      }
      auto db = connect(path);
      std::vector<RowValues> handed;
      // Collects the rows in the order they arrive; the returned value lists the stretches that
      // could not be read.
      auto lost = for_each_readable_row(db, table, by_id, [&](RowValues&& row) -> Result<void> {
        handed.push_back(std::move(row));
        return {};
      });
      ASSERT_TRUE(lost) << lost.error().render_for_stderr();
      // Rows are matched to their rowid by their id.
      auto key = [](const RowValues& row) {
        const auto& id = row.at("id");
        return std::holds_alternative<std::string>(id) ? std::get<std::string>(id)
                                                       : std::to_string(std::get<std::int64_t>(id));
      };
      std::map<std::string, std::int64_t> rowid_of;
      for (const auto& [rowid, row] : stored) rowid_of[key(row)] = rowid;
      if (overflow) {
        // SQLite reads the last page of a long row as it stands: the row
        // comes back, holding what the page holds, for the row checks to
        // judge.
        EXPECT_TRUE(lost->empty());
        ASSERT_EQ(handed.size(), stored.size());
        // The id is on the intact leaf, so the row is still found by its key; only the body
        // differs, in the one row whose page was overwritten.
        EXPECT_EQ(std::count_if(handed.begin(), handed.end(),
                                [&](const RowValues& row) { return row != stored.at(rowid_of.at(key(row))); }),
                  1);
        continue;
      }
      ASSERT_FALSE(lost->empty());
      // Both ends are exclusive and in rowids, even for the table read by text id. After 300 and
      // before 400 covers 301 to 399; a missing end reaches to the edge of the table.
      auto inside = [&](std::int64_t rowid) {
        return std::any_of(lost->begin(), lost->end(), [&](const UnreadableRows& s) {
          return (!s.after || rowid > *s.after) && (!s.before || rowid < *s.before);
        });
      };
      std::set<std::int64_t> seen;
      for (const auto& row : handed) {
        const auto rowid = rowid_of.at(key(row));
        EXPECT_TRUE(seen.insert(rowid).second) << rowid;
        EXPECT_EQ(row, stored.at(rowid)) << rowid;
        EXPECT_FALSE(inside(rowid)) << rowid;
      }
      // An exact count: the reader may not lose a readable neighbour of a damaged leaf, which the
      // check on stretches alone would let pass.
      EXPECT_EQ(static_cast<std::int64_t>(stored.size() - seen.size()), lost_expected);
      for (const auto& [rowid, row] : stored)
        if (!seen.contains(rowid)) {
          EXPECT_TRUE(inside(rowid)) << rowid;
        }
      // The table's own order: rowid (here the id), or the text id.
      for (std::size_t i = 1; i < handed.size(); ++i) {
        const auto& a = handed[i - 1].at("id");
        const auto& b = handed[i].at("id");
        if (by_id) {
          EXPECT_LT(std::get<std::string>(a), std::get<std::string>(b));
        } else {
          EXPECT_LT(std::get<std::int64_t>(a), std::get<std::int64_t>(b));
        }
      }
    }
  }
}

TEST(RecoveryTables, RecoveryErrorAdvisesDiskSpaceOnlyForTheDisk) {
  const std::string disk =
      ". Check available disk space, permissions, and other database users, then restart Ilvo. Recovery never "
      "deletes the original backup.";
  const std::string other =
      ". Check permissions and other database users, then restart Ilvo. Recovery never deletes the original backup.";
  using kit::sqlite::SqliteError;
  // The error code decides, not the wording: the plain message that mentions a full device gets
  // the general advice. The extended SQLite code matters as well, since a failed write and running
  // out of memory share the primary code SQLITE_IOERR but get different advice. A file that cannot
  // be opened counts as a disk matter. System errors are tried in both the generic and the system
  // category.
  const struct {
    const char* name;
    Error error;
    std::string expected;
  } cases[] = {
      {"full", recovery_error(SqliteError{SQLITE_FULL, "database or disk is full", {}}),
       "database or disk is full" + disk},
      {"write failed", recovery_error(SqliteError{SQLITE_IOERR_WRITE, "disk I/O error", {}}), "disk I/O error" + disk},
      {"cannot open", recovery_error(SqliteError{SQLITE_CANTOPEN, "unable to open database file", {}}),
       "unable to open database file" + disk},
      {"no space", recovery_error(Error::io(std::error_code(ENOSPC, std::generic_category()))),
       "No space left on device" + disk},
      {"quota", recovery_error(Error::io(std::error_code(EDQUOT, std::system_category()))),
       "Disk quota exceeded" + disk},
      {"file too large", recovery_error(Error::io(std::error_code(EFBIG, std::generic_category()))),
       "File too large" + disk},
      {"constraint", recovery_error(SqliteError{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.id", {}}),
       "UNIQUE constraint failed: t.id" + other},
      {"busy", recovery_error(SqliteError{SQLITE_BUSY, "database is locked", {}}), "database is locked" + other},
      {"out of memory while reading", recovery_error(SqliteError{SQLITE_IOERR_NOMEM, "out of memory", {}}),
       "out of memory" + other},
      {"not permitted", recovery_error(Error::io(std::error_code(EPERM, std::generic_category()))),
       "Operation not permitted" + other},
      {"a message", recovery_error(Error::message("/d/Recovery/x: No space left on device")),
       "/d/Recovery/x: No space left on device" + other},
      {"plain text", recovery_error("column index out of range"), "column index out of range" + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The opening words are the same for every case, so only the cause and the advice vary.
    EXPECT_EQ(c.error.render_for_stderr(), "Database recovery could not complete: " + c.expected);
  }
}

}  // namespace
}  // namespace ilvo::models::recovery
