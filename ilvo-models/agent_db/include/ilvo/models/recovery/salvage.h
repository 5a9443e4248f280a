// The rows a backup's pages still hold where SQLite cannot read them: each
// table's b-tree walked from its root, and the leaf pages no intact path
// reaches given to the table whose record shape they fit. What is found is
// put in a plain in-memory database of the backup's own tables (their
// columns, types and defaults, no constraints), which the rebuild reads as
// it reads any source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ilvo/models/recovery/pages.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

// A table as the page reader needs it.
struct PageTable {
  std::string name;
  std::uint32_t root = 0;           // 0: unknown (its schema entry did not read)
  std::vector<ColumnInfo> columns;  // `required`: no row holds null there
  int rowid_column = -1;            // the INTEGER PRIMARY KEY column, if any
  bool autoincrement = false;
};

struct Salvage {
  kit::sqlite::Connection db;
  // Per table, the stretches of rows no page gave (rowids of the nearest
  // rows found around them).
  std::map<std::string, std::vector<UnreadableRows>, std::less<>> lost;
  // Per table, the largest rowid or key seen on any of its pages.
  std::map<std::string, std::int64_t, std::less<>> highest;
};

// The recovery tables as a file of `version` holds them when older builds
// made it, columns in the order they were added (no root page).
std::vector<PageTable> past_tables(std::int64_t version);
// A recovery table's shape with its columns in the order of `names` (a
// file's own order), each as some version of this program declared it; a
// name no version had is a plain column. Nothing for another table.
std::optional<PageTable> known_shape(std::string_view table, const std::vector<std::string>& names);
// The default some version of this program declared for a column of a
// recovery table. No default text of a damaged file is ever run.
std::optional<std::string> known_default(std::string_view table, std::string_view column);

// The tables of a source whose schema SQLite reads.
Result<std::vector<PageTable>> source_tables(kit::sqlite::Connection& source);

// The root pages of each table's indexes.
using IndexRoots = std::map<std::string, std::vector<std::uint32_t>, std::less<>>;

// The index roots of a source whose schema SQLite reads.
Result<IndexRoots> source_index_roots(kit::sqlite::Connection& source);

// The rows of `tables` in `file` (rowid tables only; sqlite_sequence's rows
// go to the database's own sequence table when one of its tables counts).
// `user_version` is set on the database. The schema's tree from page 1 and
// `schema_pages` hold no table's rows. The entries of `indexes` tell which
// of two tables of one shape a page no path reaches belongs to.
Result<Salvage> salvage_pages(const PageFile& file, const std::vector<PageTable>& tables, std::int64_t user_version,
                              const std::set<std::uint32_t>& schema_pages = {}, const IndexRoots& indexes = {});

// For a file SQLite cannot read as a database at all, with what its
// write-ahead log beside it (`path` + "-wal") committed: its schema read from
// its pages (the schema tree from page 1, then leaf pages of the schema's
// record shape that no path reaches), the current schema's shape for a
// recovery table whose entry did not read, and then its rows. Nothing when
// the file has no SQLite header with a version from 3 to 53, or no table's
// schema entry reads. An error when the file, or a log that is there, cannot
// be read through.
Result<std::optional<std::pair<Salvage, std::int64_t>>> salvage_unreadable_file(const std::filesystem::path& path);
// The same over the file's bytes.
Result<std::optional<std::pair<Salvage, std::int64_t>>> salvage_unreadable_bytes(std::string bytes);

// Reads the rows of a source's pages when SQLite meets damage, once per
// source: a StretchReader over them, and the largest id seen per table.
class PageFallback {
 public:
  explicit PageFallback(kit::sqlite::Connection& source) : source_(source) {}
  // Rows of `table` in a stretch SQLite could not read; gives the stretches
  // within it that the pages do not hold either.
  Result<std::vector<UnreadableRows>> read_stretch(std::string_view table, const UnreadableRows& stretch,
                                                   const std::function<Result<void>(RowValues&&)>& each);
  // Null unless the pages were read.
  const std::map<std::string, std::int64_t, std::less<>>* highest() const {
    return salvage_ ? &salvage_->highest : nullptr;
  }
  StretchReader reader() {
    return [this](std::string_view table, const UnreadableRows& stretch,
                  const std::function<Result<void>(RowValues &&)>& each) { return read_stretch(table, stretch, each); };
  }

 private:
  Salvage* salvage();
  kit::sqlite::Connection& source_;
  bool tried_ = false;
  std::optional<Salvage> salvage_;
};

}  // namespace ilvo::models::recovery
