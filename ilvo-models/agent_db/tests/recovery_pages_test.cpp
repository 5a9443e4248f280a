// The page reader against files SQLite wrote: every value as SQLite reads
// it back, the page size of a damaged header, and damaged pages that cost
// only the rows on them (never a deleted row brought back, even when the
// freelist that names their pages is damaged).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "agent_db_support.h"
#include "ilvo/models/recovery/pages.h"
#include "ilvo/models/recovery/salvage.h"
#include "kit/text/utf8.h"
#include "test_support/read_file.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
using agent::testing::exec;
using workspace::StoredValue;

void put(std::string& bytes, std::size_t at, std::string_view with) { bytes.replace(at, with.size(), with); }

class RecoveryPages : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("ilvo-pages-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite3");
    fs::remove(path_);
  }
  void TearDown() override {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_.string() + suffix);
  }

  kit::sqlite::Connection open() {
    auto db = kit::sqlite::Connection::open(path_.string());
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
  }

  // The rows of `table` as SQLite reads them, by rowid: text that is not
  // UTF-8 as a blob, as the recovery reads any row.
  std::vector<PageRecord> sqlite_rows(kit::sqlite::Connection& db, const std::string& table) {
    std::vector<PageRecord> out;
    auto st = db.prepare("SELECT rowid, * FROM " + table + " ORDER BY rowid");
    if (!st) throw std::runtime_error(st.error().message);
    while (*st->step()) {
      PageRecord r{*st->get<std::int64_t>(0), {}};
      for (int i = 1; i < st->column_count(); ++i) {
        auto v = st->value(i);
        if (auto* s = std::get_if<std::string>(&v))
          r.values.push_back(kit::text::is_valid_utf8(*s) ? StoredValue(*s) : workspace::StoredBlob{*s});
        else if (auto* b = std::get_if<kit::sqlite::Blob>(&v))
          r.values.push_back(workspace::StoredBlob{std::string(b->begin(), b->end())});
        else if (auto* n = std::get_if<std::int64_t>(&v))
          r.values.push_back(*n);
        else if (auto* d = std::get_if<double>(&v))
          r.values.push_back(*d);
        else
          r.values.push_back(std::monostate{});
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  std::int64_t number(kit::sqlite::Connection& db, const std::string& sql) {
    return agent::testing::one<std::int64_t>(db, sql).value_or(-1);
  }

  fs::path path_;
};

// Every serial type, overflow chains and interior pages, at the smallest,
// a common and the largest page size.
TEST_F(RecoveryPages, ReadsEveryRowAsSqliteDoes) {
  for (int page_size : {512, 4096, 65536}) {
    SCOPED_TRACE(page_size);
    fs::remove(path_);
    {
      auto db = open();
      exec(db, "PRAGMA page_size = " + std::to_string(page_size) +
                   "; CREATE TABLE t (a, b, c); CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT);"
                   "INSERT INTO t VALUES (0, 1, -1), (127, -128, 32767), (-32768, 8388607, -8388608),"
                   "(2147483647, -2147483648, 140737488355327), (-140737488355328, 9223372036854775807, "
                   "-9223372036854775807 - 1), (1.5, -0.0, 1e308), (NULL, 'text', x'00ff'), "
                   "(CAST(x'c328' AS TEXT), '', x''), (zeroblob(3), printf('%.*c', 70000, 'x'), 'é');"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                   "INSERT INTO k SELECT i * 7, printf('%.*c', i % 700, 'v') FROM n;");
    }
    auto db = open();
    auto file = PageFile::read(test_support::read_file(path_));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->page_size(), static_cast<std::uint32_t>(page_size));
    for (std::string table : {"t", "k"}) {
      const auto tree = walk_table(*file, static_cast<std::uint32_t>(number(
                                              db, "SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'")));
      EXPECT_TRUE(tree.gaps.empty()) << table;
      auto expected = sqlite_rows(db, table);
      // The INTEGER PRIMARY KEY is stored as null; SQLite reads it as the rowid.
      if (table == "k")
        for (auto& r : expected) r.values[0] = std::monostate{};
      ASSERT_EQ(tree.records.size(), expected.size()) << table;
      EXPECT_TRUE(tree.records == expected) << table;
    }
  }
}

// A damaged page-size field, or a valid one that is wrong: the size by
// which the pages read is found.
TEST_F(RecoveryPages, FindsThePageSizeOfADamagedHeader) {
  struct Case {
    const char* name;
    std::string field;  // bytes 16-17
  } cases[] = {{"not a power of two", "\x03\x00"},
               {"zero", std::string("\x00\x00", 2)},
               {"65536 (the value 1)", std::string("\x00\x01", 2)},
               {"twice the size", std::string("\x20\x00", 2)},
               {"half the size", std::string("\x08\x00", 2)}};
  {
    auto db = open();
    exec(db,
         "PRAGMA page_size = 4096; CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO k SELECT i, printf('%.*c', i % 300, 'v') FROM n;");
  }
  const std::string sound = test_support::read_file(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = sound;
    put(bytes, 16, c.field);
    auto file = PageFile::read(bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->page_size(), 4096u);
    EXPECT_EQ(walk_table(*file, 2).records.size(), 2000u);
  }
  // A header gone altogether: the size still, but no version to read.
  std::string bytes = sound;
  put(bytes, 0, std::string(100, '\0'));
  auto file = PageFile::read(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->page_size(), 4096u);
  EXPECT_FALSE(file->user_version());
}

// A damaged interior page loses no row (its leaves are found by their
// shape), a damaged leaf only its own rows (named by the rows around them),
// a looping overflow chain only its row; deleted rows on the freelist never
// come back, and the highest id seen counts even past the damage.
TEST_F(RecoveryPages, DamagedPagesCostOnlyTheirOwnRows) {
  {
    auto db = open();
    exec(db,
         "PRAGMA page_size = 1024; PRAGMA secure_delete = OFF;"
         "CREATE TABLE k (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL, n INTEGER);"
         "CREATE TABLE other (name TEXT NOT NULL, score REAL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
         "INSERT INTO k (v, n) SELECT printf('row %d %.*c', i, i % 40, 'v'), i FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO other SELECT printf('name %d', i), i / 3.0 FROM n;"
         "UPDATE k SET v = printf('%.*c', 3000, 'o') WHERE id = 700;"
         "DELETE FROM k WHERE id > 1000 AND id <= 1100; DELETE FROM k WHERE id > 1490;");
  }
  auto db = open();
  const auto sound = test_support::read_file(path_);
  const auto root = static_cast<std::uint32_t>(number(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'k'"));
  const auto leaf = static_cast<std::uint32_t>(
      number(db, "SELECT pageno FROM dbstat WHERE name = 'k' AND pagetype = 'leaf' ORDER BY path LIMIT 1 OFFSET 5"));
  const auto leaf_cells = number(db, "SELECT ncell FROM dbstat WHERE name = 'k' AND pageno = " + std::to_string(leaf));
  const auto overflow = static_cast<std::uint32_t>(
      number(db, "SELECT pageno FROM dbstat WHERE name = 'k' AND pagetype = 'overflow' ORDER BY path LIMIT 1"));
  const auto rows = number(db, "SELECT count(*) FROM k");
  ASSERT_GT(number(db, "PRAGMA freelist_count"), 0);
  // The first trunk page of the freelist, from the header.
  const auto trunk = static_cast<std::uint32_t>(
      static_cast<unsigned char>(sound[32]) << 24 | static_cast<unsigned char>(sound[33]) << 16 |
      static_cast<unsigned char>(sound[34]) << 8 | static_cast<unsigned char>(sound[35]));
  ASSERT_GT(trunk, 1u);
  auto tables = source_tables(db);
  ASSERT_TRUE(tables) << tables.error().render_for_stderr();

  struct Case {
    const char* name;
    std::uint32_t page;
    bool loop;  // the page's next-page pointer points at itself
    std::int64_t lost;
    std::size_t stretches;
    bool misdirect = false;  // the page's first child pointer names its right child instead
  } cases[] = {{"the root interior page", root, false, 0, 0},
               {"a leaf", leaf, false, leaf_cells, 1},
               {"a looping overflow chain", overflow, true, 1, 1},
               // The free pages it listed still hold deleted rows, which no
               // gap of any table asks for.
               {"the freelist's trunk page", trunk, false, 0, 0},
               // The child meant is reached by no walk, its pages by none.
               {"a child pointer of the root naming another page", root, false, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = sound;
    const std::size_t at = static_cast<std::size_t>(c.page - 1) * 1024;
    if (c.misdirect) {
      auto be = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
      const std::size_t first_cell = static_cast<std::size_t>(be(12) << 8 | be(13));
      put(bytes, at + first_cell, bytes.substr(at + 8, 4));
    } else if (c.loop) {
      const std::string self{static_cast<char>(c.page >> 24), static_cast<char>(c.page >> 16),
                             static_cast<char>(c.page >> 8), static_cast<char>(c.page)};
      put(bytes, at, self);
    } else {
      put(bytes, at, std::string(1024, '\xa5'));
    }
    auto file = PageFile::read(bytes);
    ASSERT_TRUE(file);
    auto salvage = salvage_pages(*file, *tables, 53);
    ASSERT_TRUE(salvage) << salvage.error().render_for_stderr();
    EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM k"), rows - c.lost);
    EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM k WHERE id > 1000 AND id <= 1100 OR id > 1490"), 0);
    EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM other"), 200);
    // Every row found is the row SQLite wrote.
    EXPECT_EQ(
        number(salvage->db, "SELECT count(*) FROM k WHERE v <> printf('row %d %.*c', n, n % 40, 'v') AND id <> 700"),
        0);
    const auto lost = salvage->lost.find("k");
    EXPECT_EQ(lost == salvage->lost.end() ? 0 : lost->second.size(), c.stretches);
    if (c.stretches == 1) {
      const auto& stretch = lost->second.front();
      ASSERT_TRUE(stretch.after && stretch.before);
      EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM k WHERE id > " + std::to_string(*stretch.after) +
                                        " AND id < " + std::to_string(*stretch.before)),
                0);
    }
    EXPECT_GE(salvage->highest.at("k"), 1490);
  }
}

// Below a damaged interior page, a leaf one of whose cells does not read:
// the leaf's other rows are kept, and the row of that cell, found on no
// page, lies in a stretch that is named.
TEST_F(RecoveryPages, ALostCellOfAPageNoPathReachesIsNamed) {
  {
    auto db = open();
    exec(db,
         "PRAGMA page_size = 1024; CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
         "INSERT INTO k SELECT i, printf('row %d', i) FROM n;");
  }
  auto db = open();
  auto tables = source_tables(db);
  ASSERT_TRUE(tables);
  const auto root = static_cast<std::uint32_t>(number(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'k'"));
  const auto leaf = static_cast<std::uint32_t>(
      number(db, "SELECT pageno FROM dbstat WHERE name = 'k' AND pagetype = 'leaf' ORDER BY path LIMIT 1 OFFSET 3"));
  std::string bytes = test_support::read_file(path_);
  put(bytes, (root - 1) * std::size_t{1024}, std::string(1024, '\xa5'));
  // The leaf's third cell: its record header says it is longer than it is.
  const std::size_t at = (leaf - 1) * std::size_t{1024};
  const auto be16 = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 1]));
  };
  const std::size_t cell = at + be16(at + 8 + 2 * 2);
  const std::size_t rowid_length = static_cast<unsigned char>(bytes[cell + 1]) & 0x80 ? 2 : 1;
  std::int64_t broken = static_cast<unsigned char>(bytes[cell + 1]) & 0x7f;
  if (rowid_length == 2) broken = broken << 7 | (static_cast<unsigned char>(bytes[cell + 2]) & 0x7f);
  bytes[cell + 1 + rowid_length] = 0x7f;
  auto file = PageFile::read(bytes);
  ASSERT_TRUE(file);
  auto salvage = salvage_pages(*file, *tables, 53);
  ASSERT_TRUE(salvage);
  EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM k"), 799);
  EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM k WHERE id = " + std::to_string(broken)), 0);
  ASSERT_TRUE(salvage->lost.contains("k"));
  const auto& lost = salvage->lost.at("k");
  EXPECT_TRUE(std::any_of(
      lost.begin(), lost.end(),
      [&](const UnreadableRows& r) { return (!r.after || *r.after < broken) && (!r.before || broken < *r.before); }))
      << "rowid " << broken;
}

// No text of a damaged file runs as SQL, neither a statement of its schema
// that SQLite would not have written (a table made AS a query: its columns
// would be the query's) nor a column's DEFAULT, which a salvage table
// evaluated once per short record (here under a heap limit that the
// default's 40 MB passes, so each such row would be lost).
TEST_F(RecoveryPages, NoTextOfADamagedFileRunsAsSql) {
  const std::string messages =
      "CREATE TABLE chat_messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, position INTEGER NOT NULL, "
      "role TEXT NOT NULL, content TEXT NOT NULL, completed_work_json TEXT, decision_json TEXT";
  const std::string heavy_default = messages + ", extra BLOB DEFAULT (randomblob(40000000)))";
  struct Case {
    const char* name;
    std::string sql;  // chat_messages' statement as the schema holds it
    bool refused;     // the page-size field damaged too: SQLite refuses the file
  } cases[] = {
      {"a default the records lack", heavy_default, false},
      {"a default, in a file SQLite refuses", heavy_default, true},
      {"a table made as a query, in a file SQLite refuses",
       "CREATE TABLE chat_messages AS VALUES (length(randomblob(1000)), 2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    {
      auto db = open();
      exec(db, "PRAGMA page_size = 1024; PRAGMA user_version = 45;" + messages +
                   ");"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                   "INSERT INTO chat_messages SELECT 'm' || i, 'c', i, 'user', printf('%.*c', i % 90, 'x'), NULL, "
                   "NULL FROM n;"
                   "PRAGMA writable_schema = ON;"
                   "UPDATE sqlite_schema SET sql = '" +
                   c.sql + "' WHERE name = 'chat_messages'; PRAGMA writable_schema = OFF;");
    }
    std::string bytes = test_support::read_file(path_);
    if (c.refused) put(bytes, 16, "\x03\x00");
    auto db = open();
    auto tables = source_tables(db);
    auto file = PageFile::read(bytes);
    ASSERT_TRUE(file);
    exec(db, "PRAGMA hard_heap_limit = 30000000");
    std::optional<Salvage> salvage;
    std::string failed;
    if (c.refused) {
      if (auto whole = salvage_unreadable_bytes(bytes); whole && *whole)
        salvage.emplace(std::move((*whole)->first));
      else
        failed = whole ? "nothing read" : whole.error().render_for_stderr();
    } else if (!tables) {
      failed = tables.error().render_for_stderr();
    } else if (auto s = salvage_pages(*file, *tables, 45)) {
      salvage.emplace(std::move(*s));
    } else {
      failed = s.error().render_for_stderr();
    }
    exec(db, "PRAGMA hard_heap_limit = 0");
    EXPECT_TRUE(salvage) << failed;
    if (!salvage) continue;
    EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%randomblob%'"), 0);
    // The rows are still read, by the columns this program gave the table.
    EXPECT_EQ(number(salvage->db, "SELECT count(*) FROM chat_messages WHERE role = 'user'"), 300);
  }
}

// What a write-ahead log committed, as SQLite itself reads it: the log
// whole, cut inside a transaction, damaged in a frame, or of another
// database state (its header's salt changed), each against the rows SQLite
// saw at that commit.
TEST_F(RecoveryPages, ReadsWhatTheWriteAheadLogCommitted) {
  const fs::path wal = path_.string() + "-wal";
  auto db = open();
  exec(db,
       "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
       "CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO k SELECT i, printf('first %d %.*c', i, i % 50, 'v') FROM n;"
       "PRAGMA wal_checkpoint(TRUNCATE);");
  // The state at each commit, and where the log ended then.
  std::vector<std::vector<PageRecord>> states{sqlite_rows(db, "k")};
  std::vector<std::size_t> ends{0};
  for (const char* sql : {
           "UPDATE k SET v = 'second ' || id WHERE id % 3 = 0;"
           "WITH RECURSIVE n(i) AS (SELECT 601 UNION ALL SELECT i + 1 FROM n WHERE i < 900) "
           "INSERT INTO k SELECT i, printf('grown %d %.*c', i, i % 60, 'g') FROM n;",
           "DELETE FROM k WHERE id BETWEEN 100 AND 400;",
           "UPDATE k SET v = 'fourth ' || id WHERE id % 7 = 0;",
       }) {
    exec(db, std::string("BEGIN;") + sql + "COMMIT;");
    states.push_back(sqlite_rows(db, "k"));
    ends.push_back(static_cast<std::size_t>(fs::file_size(wal)));
  }
  const std::string main_bytes = test_support::read_file(path_);
  const std::string log = test_support::read_file(wal);
  ASSERT_EQ(log.size(), ends.back());
  constexpr std::size_t frame = 24 + 1024;
  for (std::size_t i = 2; i < ends.size(); ++i) ASSERT_GE(ends[i] - ends[i - 1], 2 * frame);
  auto flipped = [&](std::size_t at) {
    std::string l = log;
    l[at] = static_cast<char>(l[at] ^ 0x40);
    return l;
  };
  struct Case {
    const char* name;
    std::string log;
    std::size_t state;  // index into states
  } cases[] = {
      {"whole", log, 3},
      {"empty", "", 0},
      {"cut inside the last transaction", log.substr(0, ends[2] + frame + 100), 2},
      {"cut at a frame's end before the last commit", log.substr(0, ends[3] - frame), 2},
      {"a page of the last transaction damaged", flipped(ends[2] + 24 + 500), 2},
      {"a page of the second transaction damaged", flipped(ends[1] + frame + 24 + 10), 1},
      {"a frame of the first transaction naming page 0",
       [&] {
         std::string l = log;
         put(l, 32 + frame, std::string(4, '\0'));
         return l;
       }(),
       0},
      {"a salt of the log's header changed", flipped(17), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = path_.string() + "-applied";
    {
      std::ofstream f(out, std::ios::binary | std::ios::trunc);
      const std::string applied = apply_write_ahead_log(main_bytes, c.log);
      f.write(applied.data(), static_cast<std::streamsize>(applied.size()));
    }
    {
      auto read = kit::sqlite::Connection::open(out.string());
      ASSERT_TRUE(read);
      EXPECT_EQ(agent::testing::one<std::string>(*read, "PRAGMA integrity_check").value_or(""), "ok");
      EXPECT_TRUE(sqlite_rows(*read, "k") == states[c.state]);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(out.string() + suffix);
  }
}

}  // namespace
}  // namespace ilvo::models::recovery
