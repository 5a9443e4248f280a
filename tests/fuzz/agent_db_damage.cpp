// The agent database recovery's salvage against the undamaged file as its
// oracle. The input is a sound database file behind a few damages (each:
// a page, and whether it gets random bytes or zeros, or which header field
// gets random bytes). Property: every row the pages give is the undamaged
// file's row of that table and rowid, and every row of the undamaged file
// they do not give lies in a stretch the salvage names.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "ilvo/models/recovery/pages.h"
#include "ilvo/models/recovery/salvage.h"
#include "ilvo/models/recovery/tables.h"
#include "memfd.h"

namespace {

using namespace ilvo::models::recovery;
using Rows = std::map<std::int64_t, RowValues>;

// Every table's rows by rowid; nothing when the file is not sound.
std::optional<std::map<std::string, Rows>> rows_of(kit::sqlite::Connection& db) {
  auto ok = db.query_one<std::string>("PRAGMA integrity_check");
  if (!ok || !ok->has_value() || **ok != "ok") return std::nullopt;
  std::vector<std::string> names;
  auto st = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!st) return std::nullopt;
  for (auto more = st->step(); more && *more; more = st->step()) names.push_back(*st->get<std::string>(0));
  std::map<std::string, Rows> out;
  for (const auto& name : names) {
    auto rows = db.prepare("SELECT rowid AS \"rowid \", * FROM " + quote_identifier(name));
    if (!rows) continue;  // no rowid
    const auto columns = statement_columns(*rows);
    auto& table = out[name];
    for (auto more = rows->step(); more && *more; more = rows->step()) {
      auto row = read_row_values(*rows, columns);
      if (!row) return std::nullopt;
      const auto* rowid = std::get_if<std::int64_t>(&row->at("rowid "));
      if (!rowid) return std::nullopt;
      const auto id = *rowid;
      row->erase("rowid ");
      table.emplace(id, std::move(*row));
    }
  }
  return out;
}

std::optional<kit::sqlite::Connection> open(const fuzz::MemFile& file) {
  auto db = kit::sqlite::Connection::open("/proc/self/fd/" + std::to_string(file.fd()));
  if (!db) return std::nullopt;
  return std::move(*db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t damages = 1 + data[0] % 5;
  if (size < 1 + 4 * damages) return 0;
  const std::string sound(reinterpret_cast<const char*>(data) + 1 + 4 * damages, size - 1 - 4 * damages);
  auto pages = PageFile::read(sound);
  if (!pages || sound.size() % pages->page_size() != 0 || sound.size() > (1u << 20)) return 0;
  std::map<std::string, Rows> source;
  {
    fuzz::MemFile file(sound);
    auto db = open(file);
    if (!db) return 0;
    auto rows = rows_of(*db);
    if (!rows) return 0;
    source = std::move(*rows);
  }
  std::string bytes = sound;
  const std::size_t page_size = pages->page_size();
  for (std::size_t i = 0; i < damages; ++i) {
    const std::uint8_t* d = data + 1 + 4 * i;
    std::minstd_rand random(d[3] + 1u);
    const std::uint32_t page = (static_cast<std::uint32_t>(d[0]) << 8 | d[1]) % pages->page_count() + 1;
    std::size_t from = (page - 1) * page_size + (page == 1 ? 100 : 0), length = page_size - (page == 1 ? 100 : 0);
    switch (d[2] % 5) {
      case 0:
      case 1:
        break;
      case 2:
        random.seed(0);  // zeros below
        break;
      case 3:
        from = 32, length = 4;  // the first freelist trunk
        break;
      default:
        from = 36, length = 4;  // the count of free pages
        break;
    }
    for (std::size_t j = 0; j < length; ++j) bytes[from + j] = d[2] % 5 == 2 ? '\0' : static_cast<char>(random());
  }
  std::optional<Salvage> salvage;
  {
    fuzz::MemFile file(bytes);
    auto db = open(file);
    auto tables = db ? std::optional(source_tables(*db)) : std::nullopt;
    auto damaged = PageFile::read(bytes);
    if (tables && *tables && damaged) {
      auto s = salvage_pages(*damaged, **tables, 45);
      FUZZ_CHECK(s.has_value(), s ? "" : s.error().render_for_stderr());
      salvage.emplace(std::move(*s));
    }
  }
  if (!salvage) {
    auto whole = salvage_unreadable_bytes(bytes);
    FUZZ_CHECK(whole.has_value(), whole ? "" : whole.error().render_for_stderr());
    if (!*whole) return 0;
    salvage.emplace(std::move((*whole)->first));
  }
  auto got = rows_of(salvage->db);
  FUZZ_CHECK(got.has_value(), bytes);
  for (const auto& [table, live] : *got) {
    auto it = source.find(table);
    FUZZ_CHECK(it != source.end() || live.empty(), table + ": rows given to a table the file has not");
    if (it == source.end()) continue;
    for (const auto& [rowid, row] : live) {
      auto s = it->second.find(rowid);
      FUZZ_CHECK(s != it->second.end(), table + ": a row the file never held");
      for (const auto& [column, value] : row) {
        auto v = s->second.find(column);
        FUZZ_CHECK(v == s->second.end() || v->second == value, table + "." + column + " differs");
      }
    }
    const auto lost = salvage->lost.contains(table) ? salvage->lost.at(table) : std::vector<UnreadableRows>{};
    for (const auto& [rowid, row] : it->second) {
      if (live.contains(rowid)) continue;
      const bool named = std::any_of(lost.begin(), lost.end(), [&](const UnreadableRows& l) {
        return (!l.after || *l.after < rowid) && (!l.before || rowid < *l.before);
      });
      FUZZ_CHECK(named, table + ": a row lost and named nowhere");
    }
  }
  return 0;
}
