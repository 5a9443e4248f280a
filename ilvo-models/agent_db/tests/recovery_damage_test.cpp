// Damage as a failing disk leaves it, at random with fixed seeds, against
// the undamaged file as the oracle: 1 to 5 pages of every kind (interior
// and leaf pages of the tables, overflow and index pages, the schema's,
// the freelist's trunks, free pages still holding deleted and stale rows)
// and the header's freelist and page-size fields, in an old file and a
// current one, written with secure_delete on and off. Whatever the pages
// salvage gives must be the undamaged file's row of that table and rowid,
// never a deleted one, and every row of the undamaged file it does not
// give must lie in a stretch it names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "agent_db_support.h"
#include "ilvo/models/recovery/pages.h"
#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/salvage.h"
#include "ilvo/models/recovery/tables.h"
#include "test_support/read_file.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
using agent::testing::connect;
using agent::testing::exec;

using TableRows = std::map<std::int64_t, RowValues>;

struct Source {
  std::string name;
  std::int64_t version = 0;
  std::string bytes;                                      // the undamaged file
  std::map<std::string, TableRows> rows;                  // its rows, per table and rowid
  std::map<std::string, std::set<std::int64_t>> deleted;  // rowids its writer deleted
  // Pages by what they are, for picking damage; and by table or index and
  // what they are ("chat_messages internal").
  std::map<std::string, std::vector<std::uint32_t>> pages, of;
};

TableRows rows_of(kit::sqlite::Connection& db, const std::string& table) {
  TableRows out;
  auto st = db.prepare("SELECT rowid AS \"rowid \", * FROM " + quote_identifier(table));
  if (!st) return out;  // no rowid
  auto columns = statement_columns(*st);
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    auto row = read_row_values(*st, columns);
    if (!row) break;
    const auto rowid = std::get<std::int64_t>(row->at("rowid "));
    row->erase("rowid ");
    out.emplace(rowid, std::move(*row));
  }
  return out;
}

std::vector<std::string> tables_of(kit::sqlite::Connection& db) {
  std::vector<std::string> names;
  auto st = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (*st->step()) names.push_back(*st->get<std::string>(0));
  return names;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

class RecoveryDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ilvo-damage-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A file of `version` (53: a 45 file the recovery run carried to 53)
  // whose writer then edited and deleted rows, so that free pages hold
  // stale and deleted rows unless `secure_delete`.
  static Source make_source(int version, bool secure_delete) {
    Source s;
    s.version = version;
    s.name = "v" + std::to_string(version) + (secure_delete ? " secure_delete" : " no secure_delete");
    const fs::path folder = dir_ / (std::to_string(version) + (secure_delete ? "-s" : "-n"));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "ilvo-data.sqlite3";
    auto made = test_support::run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT,
                                           std::to_string(std::min(version, 45)), path.string(), "--clean", "--groups",
                                           "150", "--messages", "400"});
    if (made.status != 0) throw std::runtime_error(made.err);
    if (version == 53) {
      auto db = connect(path.string());
      if (auto r = prepare_database(db, path); !r) throw std::runtime_error(r.error().render_for_stderr());
    }
    std::map<std::string, TableRows> before;
    {
      auto db = connect(path.string());
      exec(db, "PRAGMA journal_mode = DELETE");
      for (const auto& t : tables_of(db)) before.emplace(t, rows_of(db, t));
      exec(db, std::string("PRAGMA foreign_keys = OFF; PRAGMA secure_delete = ") + (secure_delete ? "ON" : "OFF") +
                   ";"
                   "UPDATE chat_messages SET content = content || printf('%.*c', 300, 'e') WHERE rowid % 5 = 0;"
                   "DELETE FROM chat_messages WHERE rowid % 2 = 0;"
                   "DELETE FROM chat_conversations WHERE rowid % 3 = 0 AND rowid > 1;"
                   "DELETE FROM workspace_sessions WHERE rowid % 4 = 1 AND rowid > 1;");
      for (const auto& t : tables_of(db)) s.rows.emplace(t, rows_of(db, t));
      for (const auto& [table, rows] : before)
        for (const auto& [rowid, row] : rows)
          if (!s.rows[table].contains(rowid)) s.deleted[table].insert(rowid);
      auto st = db.prepare("SELECT name, pagetype, pageno FROM dbstat");
      std::set<std::uint32_t> tree;
      while (*st->step()) {
        const auto name = *st->get<std::string>(0), type = *st->get<std::string>(1);
        const auto page = static_cast<std::uint32_t>(*st->get<std::int64_t>(2));
        tree.insert(page);
        const bool index = one_index(db, name);
        s.pages[name == "sqlite_schema" ? "schema" : index ? "index " + type : type].push_back(page);
        s.of[name + " " + type].push_back(page);
      }
      const auto count = static_cast<std::uint32_t>(*agent::testing::one<std::int64_t>(db, "PRAGMA page_count"));
      for (std::uint32_t p = 2; p <= count; ++p)
        if (!tree.contains(p)) s.pages["free"].push_back(p);
    }
    s.bytes = test_support::read_file(path);
    if (const auto trunk = be32(s.bytes, 32); trunk != 0) s.pages["freelist trunk"].push_back(trunk);
    if (!secure_delete && s.pages["free"].empty()) throw std::runtime_error("no free pages");
    return s;
  }

  static bool one_index(kit::sqlite::Connection& db, const std::string& name) {
    return agent::testing::one<std::int64_t>(
               db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = '" + name + "'")
               .value_or(0) > 0;
  }

  static fs::path dir_;
};

fs::path RecoveryDamage::dir_;

struct Damaged {
  std::string bytes, what;
};

// 1 to 5 damages: a page of some kind given random bytes or zeros, a
// header field given random bytes, or the header's freelist fields zeroed
// (saying whole that no page is free).
Damaged damage(const Source& s, std::uint32_t seed) {
  std::mt19937 random(seed);
  Damaged d{s.bytes, ""};
  const std::uint32_t page_size = 4096;
  std::vector<std::string> kinds;
  for (const auto& [kind, pages] : s.pages)
    if (!pages.empty()) kinds.push_back(kind);
  kinds.insert(kinds.end(),
               {"header: first trunk", "header: free page count", "header: page size", "header: freelist zeroed"});
  const int n = 1 + static_cast<int>(random() % 5);
  for (int i = 0; i < n; ++i) {
    const auto& kind = kinds[random() % kinds.size()];
    auto scramble = [&](std::size_t at, std::size_t size) {
      for (std::size_t j = 0; j < size; ++j) d.bytes[at + j] = static_cast<char>(random());
    };
    if (kind == "header: freelist zeroed") {
      std::fill_n(d.bytes.begin() + 32, 8, '\0');
      d.what += kind + "; ";
      continue;
    }
    if (kind.starts_with("header: ")) {
      const std::size_t at = kind.ends_with("trunk") ? 32 : kind.ends_with("count") ? 36 : 16;
      scramble(at, at == 16 ? 2 : 4);
      d.what += kind + "; ";
      continue;
    }
    const auto& pages = s.pages.at(kind);
    const std::uint32_t page = pages[random() % pages.size()];
    // Page 1 keeps its header (damage there is the header fields' kind).
    const std::size_t from = (page - 1) * std::size_t{page_size} + (page == 1 ? 100 : 0);
    const std::size_t size = page_size - (page == 1 ? 100 : 0);
    if (random() % 5 == 0)
      std::fill_n(d.bytes.begin() + static_cast<std::ptrdiff_t>(from), size, '\0');
    else
      scramble(from, size);
    d.what += kind + " page " + std::to_string(page) + "; ";
  }
  return d;
}

bool named(const std::vector<UnreadableRows>& stretches, std::int64_t rowid) {
  return std::any_of(stretches.begin(), stretches.end(), [&](const UnreadableRows& s) {
    return (!s.after || *s.after < rowid) && (!s.before || rowid < *s.before);
  });
}

// What the pages of `bytes` give, as the recovery reads them: with the
// schema SQLite reads, or, when SQLite cannot read it, the file read whole
// from its pages. Nothing: the file is set aside whole.
std::optional<Salvage> salvage_of(const std::string& bytes, std::int64_t version, const fs::path& scratch) {
  {
    std::ofstream f(scratch, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  {
    auto db = kit::sqlite::Connection::open(scratch.string());
    if (db)
      if (auto tables = source_tables(*db); tables)
        if (auto indexes = source_index_roots(*db); indexes)
          if (auto file = PageFile::read(bytes)) {
            auto salvage = salvage_pages(*file, *tables, version, {}, *indexes);
            if (!salvage) throw std::runtime_error(salvage.error().render_for_stderr());
            return std::move(*salvage);
          }
  }
  auto whole = salvage_unreadable_bytes(bytes);
  if (!whole) throw std::runtime_error(whole.error().render_for_stderr());
  if (!*whole) return std::nullopt;
  return std::move((*whole)->first);
}

// The faults of one salvage against the undamaged file, at most a few
// per kind.
std::vector<std::string> faults(const Source& s, Salvage& salvage, std::size_t& kept, std::size_t& rows) {
  std::vector<std::string> out;
  for (const auto& [table, source_rows] : s.rows) {
    if (!is_recovery_table(table)) continue;
    const auto lost = salvage.lost.contains(table) ? salvage.lost.at(table) : std::vector<UnreadableRows>{};
    auto present =
        salvage.db.query_one<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", table);
    // A table the salvage has not is named by the rebuild as a whole.
    if (!present || !present->has_value()) continue;
    const TableRows live = rows_of(salvage.db, table);
    rows += source_rows.size();
    int wrong = 0, deleted = 0, unnamed = 0;
    for (const auto& [rowid, row] : live) {
      auto it = source_rows.find(rowid);
      if (it == source_rows.end()) {
        if (s.deleted.contains(table) && s.deleted.at(table).contains(rowid)) {
          if (deleted++ < 3) out.push_back(table + " rowid " + std::to_string(rowid) + ": a deleted row is live");
        } else if (wrong++ < 3) {
          out.push_back(table + " rowid " + std::to_string(rowid) + ": a row the file never held");
        }
        continue;
      }
      for (const auto& [column, value] : row) {
        auto v = it->second.find(column);
        if (v != it->second.end() && v->second != value) {
          if (wrong++ < 3) out.push_back(table + " rowid " + std::to_string(rowid) + ": column " + column + " differs");
          break;
        }
      }
    }
    for (const auto& [rowid, row] : source_rows)
      if (live.contains(rowid))
        ++kept;
      else if (!named(lost, rowid) && unnamed++ < 3)
        out.push_back(table + " rowid " + std::to_string(rowid) + ": lost and named nowhere");
  }
  return out;
}

// The damages a failing disk was seen to leave, each against the oracle:
// an interior page with a leaf below it (the rows of the leaf named, not
// taken for filled by the others), an interior page with the freelist's
// trunk or the header's field for it (no deleted row live: the pages no
// path reaches are kept back), and two tables of one shape, each damaged
// so that their pages are reached by no path (they go where the file's
// own index entries place them, or, with those damaged too, are kept back
// and named rather than given to the table whose stretch they fit).
TEST_F(RecoveryDamage, SeenDamagesKeepWhatTheFilePlacesAndNameTheRest) {
  const Source s = make_source(53, false);
  // The first page of a table's pages of one kind ("chat_messages
  // internal"), every page of an index, or the freelist's first trunk.
  auto pages = [&](const std::string& what) {
    if (what == "freelist trunk") return s.pages.at(what);
    std::vector<std::uint32_t> out;
    for (const auto& [key, numbers] : s.of)
      if (key == what || (key.starts_with(what + " ") && !what.contains(' ')))
        out.insert(out.end(), numbers.begin(), numbers.end());
    if (out.empty()) throw std::runtime_error("no " + what);
    if (what.contains(' ')) return std::vector<std::uint32_t>{out.front()};
    return out;
  };
  auto scramble = [](std::string& bytes, std::size_t from, std::size_t size) {
    std::mt19937 random(static_cast<std::uint32_t>(from));
    for (std::size_t j = 0; j < size; ++j) bytes[from + j] = static_cast<char>(random());
  };
  struct Case {
    const char* name;
    std::vector<std::string> damaged;
    bool messages_kept;  // every message live
  } cases[] = {
      {"messages' interior and a leaf below it", {"chat_messages internal", "chat_messages leaf"}, false},
      {"messages' interior and the freelist's trunk", {"chat_messages internal", "freelist trunk"}, false},
      {"messages' interior and the header's first trunk", {"chat_messages internal", "header: first trunk"}, false},
      // A child pointer misdirected at the first page, whose keys (the
      // schema's rowids) lie in the child's range.
      {"messages' interior naming page 1 as its first child", {"chat_messages internal: first child at page 1"}, true},
      // A header that says, whole, that no page is free: the trunks no
      // path reaches still name the free pages, so no deleted row is live
      // and every message is.
      {"messages' interior and the header's freelist fields zeroed",
       {"chat_messages internal", "header: freelist zeroed"},
       true},
      {"messages' interior and a conversations leaf", {"chat_messages internal", "chat_conversations leaf"}, true},
      {"the same and every page of the messages' indexes",
       {"chat_messages internal", "chat_conversations leaf", "sqlite_autoindex_chat_messages_1",
        "chat_messages_conversation"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = s.bytes;
    for (const auto& what : c.damaged)
      if (what == "header: first trunk")
        scramble(bytes, 32, 4);
      else if (what == "chat_messages internal: first child at page 1") {
        const std::size_t at = (pages("chat_messages internal").front() - 1) * std::size_t{4096};
        const std::size_t cell =
            at + (static_cast<unsigned char>(bytes[at + 12]) << 8 | static_cast<unsigned char>(bytes[at + 13]));
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(cell), 3, '\0');
        bytes[cell + 3] = 1;
      } else if (what == "header: freelist zeroed")
        std::fill_n(bytes.begin() + 32, 8, '\0');
      else
        for (std::uint32_t page : pages(what)) scramble(bytes, (page - 1) * std::size_t{4096}, 4096);
    auto salvage = salvage_of(bytes, s.version, dir_ / "scratch.sqlite3");
    ASSERT_TRUE(salvage);
    std::size_t kept = 0, rows = 0;
    const auto found = faults(s, *salvage, kept, rows);
    EXPECT_TRUE(found.empty()) << found.front();
    const auto live = rows_of(salvage->db, "chat_messages").size();
    if (c.messages_kept)
      EXPECT_EQ(live, s.rows.at("chat_messages").size());
    else
      EXPECT_LT(live, s.rows.at("chat_messages").size());
  }
}

TEST_F(RecoveryDamage, SalvageGivesOnlyTheFilesRowsAndNamesEveryRowItLoses) {
  std::vector<Source> sources;
  for (int version : {20, 53})
    for (bool secure : {false, true}) sources.push_back(make_source(version, secure));
  int failed = 0, set_aside = 0, runs = 0;
  std::size_t kept = 0, rows = 0;
  for (const auto& s : sources) {
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
      const auto d = damage(s, seed * 7919 + static_cast<std::uint32_t>(s.version));
      auto salvage = salvage_of(d.bytes, s.version, dir_ / "scratch.sqlite3");
      ++runs;
      if (!salvage) {
        ++set_aside;
        continue;
      }
      const auto found = faults(s, *salvage, kept, rows);
      if (!found.empty() && failed++ < 12) {
        std::string text;
        for (const auto& f : found) text += "\n  " + f;
        ADD_FAILURE() << s.name << ", seed " << seed << ": " << d.what << text;
      }
    }
  }
  EXPECT_EQ(failed, 0) << "of " << runs << " damaged files";
  // Most damaged files still give most of their rows: what is kept back
  // for doubt is the exception.
  EXPECT_LT(set_aside, runs / 4);
  EXPECT_GT(static_cast<double>(kept), 0.8 * static_cast<double>(rows)) << kept << " of " << rows << " rows kept";
}

}  // namespace
}  // namespace ilvo::models::recovery
