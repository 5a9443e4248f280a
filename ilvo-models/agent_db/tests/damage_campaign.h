// A seeded damage campaign's pieces, shared by the salvage's test and the
// built agent's: an undamaged source file with its rows (and those its
// writer deleted), and the damage a failing disk leaves on it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_db_support.h"
#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/tables.h"
#include "test_support/read_file.h"
#include "test_support/run_process.h"

namespace ilvo::models::recovery::damage_campaign {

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

inline TableRows rows_of(kit::sqlite::Connection& db, const std::string& table) {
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

inline std::vector<std::string> tables_of(kit::sqlite::Connection& db) {
  std::vector<std::string> names;
  auto st = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (*st->step()) names.push_back(*st->get<std::string>(0));
  return names;
}

inline std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

inline bool one_index(kit::sqlite::Connection& db, const std::string& name) {
  return agent::testing::one<std::int64_t>(
             db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = '" + name + "'")
             .value_or(0) > 0;
}

// A file of `version` (53: a 45 file the recovery run carried to 53)
// whose writer then edited and deleted rows, so that free pages hold
// stale and deleted rows unless `secure_delete`.
inline Source make_source(const fs::path& dir, int version, bool secure_delete) {
  Source s;
  s.version = version;
  s.name = "v" + std::to_string(version) + (secure_delete ? " secure_delete" : " no secure_delete");
  const fs::path folder = dir / (std::to_string(version) + (secure_delete ? "-s" : "-n"));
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

struct Damaged {
  std::string bytes, what;
};

// 1 to 5 damages: a page of some kind given random bytes or zeros, a
// header field given random bytes, or the header's freelist fields zeroed
// (saying whole that no page is free).
inline Damaged damage(const Source& s, std::uint32_t seed) {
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

inline bool named(const std::vector<UnreadableRows>& stretches, std::int64_t rowid) {
  return std::any_of(stretches.begin(), stretches.end(), [&](const UnreadableRows& s) {
    return (!s.after || *s.after < rowid) && (!s.before || rowid < *s.before);
  });
}

}  // namespace ilvo::models::recovery::damage_campaign
