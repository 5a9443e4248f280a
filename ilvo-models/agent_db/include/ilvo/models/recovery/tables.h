// The generic table work of the recovery: the tables it owns and their
// order, quoting, column lists, rows as maps, row copies, AUTOINCREMENT
// counters, and the one message every database failure of the recovery
// reaches its caller with. Nothing here knows what a table means.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "ilvo/models/workspace/row_check.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

// Validated, copied, installed and counted in this order: every referenced
// table comes before the tables that reference it.
inline constexpr std::array<std::string_view, 17> recovery_tables{
    "providers",          "registry",     "provider_migrations", "model_locations",  "proxies",
    "session_profiles",   "projects",     "browser_profiles",    "browser_sessions", "archived_sessions",
    "requests",           "events",       "recovery_reports",    "workspace",        "workspace_sessions",
    "chat_conversations", "chat_messages"};

bool is_recovery_table(std::string_view name);

// One row: column name to value by storage class (text that is not UTF-8 is
// a blob). The same map the workspace row check reads.
using RowValue = workspace::StoredValue;
using RowValues = workspace::StoredRow;
using RowBlob = workspace::StoredBlob;

struct ColumnInfo {
  std::string name;
  std::string declared_type;               // as written: "TEXT", "INTEGER", "REAL", or empty
  bool required = false;                   // NOT NULL, or a primary-key column
  std::optional<std::string> default_sql;  // the declared DEFAULT expression, as SQL text
  bool primary_key = false;                // a column of the PRIMARY KEY
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// "Database recovery could not complete: {}. Check available disk space, …";
// the disk is named only for a cause that is the disk (SQLite's full, I/O
// and cannot-open errors; ENOSPC, EDQUOT, EIO, EFBIG), the rest read "Check
// permissions and other database users, …". A plain text is never the disk.
Error recovery_error(std::string_view cause);
Error recovery_error(const kit::sqlite::SqliteError& cause);
Error recovery_error(const Error& cause);

// A double-quoted SQL identifier (inner quotes doubled).
std::string quote_identifier(std::string_view name);

// PRAGMA table_info; a missing table gives an empty list.
Result<std::vector<ColumnInfo>> table_column_info(kit::sqlite::Connection& db, std::string_view table);

// The select list of the columns `table`'s records store, quoted ("*" for
// a missing table). A file's computed columns are its own SQL text: a read
// by this list never evaluates them.
Result<std::string> stored_columns(kit::sqlite::Connection& db, std::string_view table);

// The current row of `row` by the statement's column positions; a later
// column of the same name wins.
Result<RowValues> read_row_values(const kit::sqlite::Statement& row, const std::vector<std::string>& columns);
// The column names of a prepared statement, in order.
std::vector<std::string> statement_columns(const kit::sqlite::Statement& statement);

// Steps `statement` to its end, handing each row to `each` as RowValues;
// the first error (a read's, or `each`'s) ends the walk.
Result<void> for_each_row(kit::sqlite::Statement& statement, const std::function<Result<void>(RowValues&& row)>& each);

// A stretch of a table that SQLite could not read (a damaged page): the
// rows whose rowid lies after `after` and before `before`; none is the
// table's start or end.
struct UnreadableRows {
  std::optional<std::int64_t> after, before;
  friend bool operator==(const UnreadableRows&, const UnreadableRows&) = default;
};

// Reads, by other means than SQLite's b-tree (the file's pages), the rows
// of `table` in a stretch SQLite could not read: hands each to `each` and
// gives the stretches within it that it could not read either.
using StretchReader = std::function<Result<std::vector<UnreadableRows>>(
    std::string_view table, const UnreadableRows& stretch, const std::function<Result<void>(RowValues&&)>& each)>;

// Every row of `table` that SQLite can still read, as `for_each_row` hands
// them over: "SELECT {stored columns} FROM {table} NOT INDEXED" (with " ORDER BY id" when
// `by_id`), which reads no index. When a damaged page ends that read, the
// rows are read again in rowid order, each read that meets damage starting
// over at the first rowid past it (sought in doubling steps, then halved),
// and each stretch skipped is listed; `stretches`, when given, reads each
// stretch again and the list names what it could not read. Rows sorted by
// id are then gathered
// and put in SQLite's order of their id before they are handed over; rows
// already handed over are not handed again. Errors other than damage, and
// `each`'s, end the walk.
Result<std::vector<UnreadableRows>> for_each_readable_row(kit::sqlite::Connection& db, std::string_view table,
                                                          bool by_id,
                                                          const std::function<Result<void>(RowValues&& row)>& each,
                                                          const StretchReader& stretches = {});

// The text of a column, or the reason "Invalid or missing {column}".
std::expected<std::string_view, std::string> required_text_field(const RowValues& row, std::string_view column);
// Null gives nullopt; text gives the text; anything else, or no column, the
// reason "Invalid or missing {column}".
std::expected<std::optional<std::string_view>, std::string> optional_text_field(const RowValues& row,
                                                                                std::string_view column);

// One INSERT of `row` into the target columns (a column the row lacks binds
// NULL). The default project of a fresh schema is overwritten, not
// duplicated. Gives the changed-row count or SQLite's own error.
kit::sqlite::Result<std::int64_t> insert_rebuilt_row(kit::sqlite::Connection& target, std::string_view table,
                                                     const std::vector<ColumnInfo>& columns, const RowValues& row);

// insert_rebuilt_row for many rows of one table: the statements are
// prepared once.
class RowInserter {
 public:
  RowInserter(kit::sqlite::Connection& target, std::string_view table, std::vector<ColumnInfo> columns)
      : target_(target), table_(table), columns_(std::move(columns)) {}
  kit::sqlite::Result<std::int64_t> insert(const RowValues& row);

 private:
  kit::sqlite::Connection& target_;
  std::string table_;
  std::vector<ColumnInfo> columns_;
  std::optional<kit::sqlite::Statement> plain_, upsert_;
};

// Every row of `table` from `source` into `target`, unchecked. `registry`
// replaces the target's seeded row.
Result<void> copy_table_rows(kit::sqlite::Connection& source, kit::sqlite::Connection& target, std::string_view table);

// Raises the target's AUTOINCREMENT counters to at least the source's
// highest id and counter, and to the largest id `seen` on any page of the
// source per table, so no id of the source is ever handed out again.
Result<void> carry_sequence_high_water(kit::sqlite::Connection& source, kit::sqlite::Connection& target,
                                       const std::map<std::string, std::int64_t, std::less<>>* seen = nullptr);

}  // namespace ilvo::models::recovery
