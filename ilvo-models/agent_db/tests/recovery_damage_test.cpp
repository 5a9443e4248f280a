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
#include "damage_campaign.h"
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
using namespace damage_campaign;

class RecoveryDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ilvo-damage-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path dir_;
};

fs::path RecoveryDamage::dir_;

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
  const Source s = make_source(dir_, 53, false);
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
    for (bool secure : {false, true}) sources.push_back(make_source(dir_, version, secure));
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
