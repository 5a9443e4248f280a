/*
 * Moves rows out of a SQLite database that may be damaged and into a rebuilt one. Rows travel as
 * maps from column name to value: the readers fill such a map and hand it to a callback, and
 * RowInserter binds it by name to the target's columns. A plain read stops at the first error,
 * while for_each_readable_row steps over damaged stretches of rowids and returns the ones it could
 * not recover. Reading failures become one user-facing recovery message, whereas inserts return
 * the raw SQLite error for the caller to wrap. The sequence counters are carried separately, so
 * that rowids once handed out are not given out again.
 */
#include "ilvo/models/recovery/tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

namespace ilvo::models::recovery {

namespace {

using kit::sqlite::Connection;

// The cases follow the order of alternatives in the SQLite value: integer, double, text, blob.
// Index 0, NULL, falls to the default and becomes monostate. Text is moved out, so the argument is
// spent afterwards.
RowValue from_sqlite(kit::sqlite::Value&& v) {
  switch (v.index()) {
    case 1:
      return std::get<std::int64_t>(v);
    case 2:
      return std::get<double>(v);
    case 3:
      return std::move(std::get<std::string>(v));
    case 4: {
      const auto& b = std::get<kit::sqlite::Blob>(v);
      return RowBlob{std::string(b.begin(), b.end())};
    }
    default:
      return std::monostate{};
  }
}

// The inverse of from_sqlite: monostate binds as NULL and blob bytes are copied into the blob type
// the statement takes, so text and blobs keep their separate storage classes in the target.
kit::sqlite::Result<void> bind_value(kit::sqlite::Statement& st, int index, const RowValue& v) {
  return std::visit(
      [&](const auto& x) -> kit::sqlite::Result<void> {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          return st.bind(index, nullptr);
        else if constexpr (std::is_same_v<V, RowBlob>)
          return st.bind(index, kit::sqlite::Blob(x.bytes.begin(), x.bytes.end()));
        else
          return st.bind(index, x);
      },
      v);
}

Error recovery_message(std::string_view cause, bool disk) {
  // The disk is named only when it is the cause: a refused row or a locked
  // file sends no one to free space.
  return Error::message(fmt::format(
      "Database recovery could not complete: {}. Check {}, then restart Ilvo. Recovery never deletes the original "
      "backup.",
      cause,
      disk ? "available disk space, permissions, and other database users" : "permissions and other database users"));
}

}  // namespace

bool is_recovery_table(std::string_view name) {
  return std::find(recovery_tables.begin(), recovery_tables.end(), name) != recovery_tables.end();
}

Error recovery_error(std::string_view cause) { return recovery_message(cause, false); }

// A full disk, a file that cannot be opened and I/O errors point the user to disk space. The
// extended code is compared as well because SQLITE_IOERR_NOMEM shares the I/O primary code but
// means that memory ran out.
Error recovery_error(const kit::sqlite::SqliteError& cause) {
  const bool disk = cause.primary() == SQLITE_FULL || cause.primary() == SQLITE_CANTOPEN ||
                    (cause.primary() == SQLITE_IOERR && cause.code != SQLITE_IOERR_NOMEM);
  return recovery_message(cause.to_string(), disk);
}

Error recovery_error(const Error& cause) {
  bool disk = false;
  if (const auto* io = cause.get_if<Error::Io>()) {
    // An error number has its errno meaning only in the generic and system categories. The same
    // number in another category could stand for something unrelated, so the category is tested
    // before the value.
    const auto& category = io->code.category();
    const int e = io->code.value();
    disk = (category == std::generic_category() || category == std::system_category()) &&
           (e == ENOSPC || e == EDQUOT || e == EIO || e == EFBIG);
  }
  return recovery_message(cause.render_for_stderr(), disk);
}

// Doubles embedded quotes, as SQL asks: a"b becomes "a""b". Table and column names cannot be bound
// as parameters, so each one that goes into statement text here passes through this.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::vector<ColumnInfo>> table_column_info(Connection& db, std::string_view table) {
  auto st = db.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table)));
  if (!st) return std::unexpected(recovery_error(st.error()));
  std::vector<ColumnInfo> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(recovery_error(row.error()));
    if (!*row) break;
    auto name = st->get<std::string>(1);
    auto type = st->get<std::optional<std::string>>(2);
    auto notnull = st->get<std::int64_t>(3);
    auto pk = st->get<std::int64_t>(5);
    auto default_sql = st->get<std::optional<std::string>>(4);
    if (!name) return std::unexpected(recovery_error(name.error()));
    if (!type) return std::unexpected(recovery_error(type.error()));
    if (!notnull) return std::unexpected(recovery_error(notnull.error()));
    if (!pk) return std::unexpected(recovery_error(pk.error()));
    if (!default_sql) return std::unexpected(recovery_error(default_sql.error()));
    // Field 5 counts from 1 within the key, so a two-column key gives 1 and 2 and any nonzero
    // value marks a key column. Key columns are recorded as not null even when the schema does not
    // say so.
    out.push_back(
        ColumnInfo{std::move(*name), type->value_or(""), *notnull != 0 || *pk != 0, std::move(*default_sql), *pk != 0});
  }
  return out;
}

Result<std::string> stored_columns(Connection& db, std::string_view table) {
  auto columns = table_column_info(db, table);
  if (!columns) return std::unexpected(columns.error());
  if (columns->empty()) return std::string("*");
  std::string list;
  for (const auto& c : *columns) list += (list.empty() ? "" : ", ") + quote_identifier(c.name);
  return list;
}

std::vector<std::string> statement_columns(const kit::sqlite::Statement& statement) {
  std::vector<std::string> names;
  const int n = statement.column_count();
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names.push_back(statement.column_name(i));
  return names;
}

// Pairs names with the current row by position, so the statement must stand on a row. More names
// than columns is an error; a repeated name keeps the later value.
Result<RowValues> read_row_values(const kit::sqlite::Statement& row, const std::vector<std::string>& columns) {
  RowValues out;
  const int count = row.column_count();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (static_cast<int>(i) >= count) return std::unexpected(recovery_error("column index out of range"));
    out.insert_or_assign(columns[i], from_sqlite(row.value(static_cast<int>(i))));
  }
  return out;
}

// Steps the statement to its end and stops at the first failure, either from SQLite or from the
// callback, whose error is returned unchanged. Column names are fetched once, before the first
// step.
Result<void> for_each_row(kit::sqlite::Statement& statement, const std::function<Result<void>(RowValues&& row)>& each) {
  const auto names = statement_columns(statement);
  // One map serves every row: its nodes (and their key strings) are
  // reused unless `each` takes the row away.
  RowValues row;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) return {};
    for (std::size_t i = 0; i < names.size(); ++i)
      row.try_emplace(names[i]).first->second = from_sqlite(statement.value(static_cast<int>(i)));
    if (auto r = each(std::move(row)); !r) return r;
  }
}

namespace {

// SQLite's order of values: NULL, then numbers, then text (byte order, the
// BINARY collation), then blobs.
int storage_rank(const RowValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return 0;
  if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) return 1;
  return std::holds_alternative<std::string>(v) ? 2 : 3;
}

// Two integers are compared as integers, since a double cannot tell apart neighbours above 2^53. A
// mixed pair goes through long double. String comparison treats bytes as unsigned, which gives the
// BINARY order. Two NULLs are equal, so neither is less.
bool sqlite_less(const RowValue& a, const RowValue& b) {
  const int ra = storage_rank(a), rb = storage_rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1: {
      const auto* ia = std::get_if<std::int64_t>(&a);
      const auto* ib = std::get_if<std::int64_t>(&b);
      if (ia && ib) return *ia < *ib;
      const long double x = ia ? static_cast<long double>(*ia) : std::get<double>(a);
      const long double y = ib ? static_cast<long double>(*ib) : std::get<double>(b);
      return x < y;
    }
    case 2:
      return std::get<std::string>(a) < std::get<std::string>(b);
    case 3:
      return std::get<RowBlob>(a).bytes < std::get<RowBlob>(b).bytes;
    default:
      return false;
  }
}

// Adds without passing the largest rowid: three below the top plus 5 gives the top. The sum is
// formed unsigned because b may exceed the signed range, as when a is the minimum and the step
// spans nearly all rowids.
std::int64_t plus_saturated(std::int64_t a, std::uint64_t b) {
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  // The distance from `a` up to the largest rowid, which fits unsigned.
  const std::uint64_t room = static_cast<std::uint64_t>(top) - static_cast<std::uint64_t>(a);
  return b >= room ? top : static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + b);
}

}  // namespace

// Tries one read of the whole table first, and turns to ranges of rowids only after damage.
// Returns the stretches still unreadable, empty when nothing was lost. An error that is not
// damage, or one from the callback, ends everything at once, with rows already handed over staying
// handed over.
Result<std::vector<UnreadableRows>> for_each_readable_row(Connection& db, std::string_view table, bool by_id,
                                                          const std::function<Result<void>(RowValues&& row)>& each,
                                                          const StretchReader& stretches) {
  const std::string name = quote_identifier(table);
  const std::string order = by_id ? " ORDER BY id" : "";
  auto stored = stored_columns(db, table);
  if (!stored) return std::unexpected(stored.error());
  const std::string& list = *stored;
  // NOT INDEXED makes SQLite read the table itself, so the result does not depend on a secondary
  // index. The rowid goes last, where it can be found by position whatever the other columns are
  // called.
  auto whole = db.prepare(fmt::format("SELECT {}, rowid FROM {} NOT INDEXED{}", list, name, order));
  if (!whole) {
    // A table without rowids cannot be read past damage; it is read as it is.
    auto plain = db.prepare(fmt::format("SELECT {} FROM {} NOT INDEXED{}", list, name, order));
    if (!plain) return std::unexpected(recovery_error(plain.error()));
    if (auto r = for_each_row(*plain, each); !r) return std::unexpected(r.error());
    return std::vector<UnreadableRows>{};
  }
  auto names = statement_columns(*whole);
  // The added rowid is dropped from the names so it does not reach the callback as a column. With
  // columns id and name, two names remain and the rowid sits at index 2.
  names.pop_back();
  const int rowid_column = static_cast<int>(names.size());
  RowValues row;
  std::optional<std::int64_t> last;  // the highest rowid read
  // Reads the current row; false when its rowid is not above every rowid
  // read before (a damaged page can hand back cells in any order).
  auto take_row = [&](kit::sqlite::Statement& st) {
    for (std::size_t i = 0; i < names.size(); ++i)
      row.try_emplace(names[i]).first->second = from_sqlite(st.value(static_cast<int>(i)));
    const auto value = st.value(rowid_column);
    const auto* rowid = std::get_if<std::int64_t>(&value);
    // A rowid that is not an integer counts as the minimum, so it advances only when no row has
    // been read yet.
    const std::int64_t id = rowid ? *rowid : std::numeric_limits<std::int64_t>::min();
    const bool advanced = !last || id > *last;
    // This mark only rises. Later reads use it to skip rows already handed over and to place the
    // edges of lost stretches.
    if (advanced) last = id;
    return advanced;
  };
  for (;;) {
    auto more = whole->step();
    if (!more) {
      // Only damage leads on to the range reads. Anything else, such as a locked file, would fail
      // there too and is reported.
      if (!more.error().damaged()) return std::unexpected(recovery_error(more.error()));
      break;
    }
    if (!*more) return std::vector<UnreadableRows>{};
    (void)take_row(*whole);  // the first read hands every row over, in its own order
    if (auto r = each(std::move(row)); !r) return std::unexpected(r.error());
  }
  { kit::sqlite::Statement finished = std::move(*whole); }

  // A sorted read meets damage before its first row; an unsorted one (or
  // one by an id that is the rowid) has handed rows over in rowid order and
  // goes on after the last of them.
  const bool gather = by_id && !last;
  // Rows held back when a sorted read failed before giving any. The range reads run in rowid
  // order, so the order by id has to be restored once all rows are in.
  std::vector<RowValues> gathered;
  std::vector<UnreadableRows> lost;
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t open = none;  // the stretch whose end the next row read gives
  // One statement serves both the reads and the probes below. It seeks to a starting rowid, so it
  // can enter the table beyond the damage instead of walking through it.
  auto read =
      db.prepare(fmt::format("SELECT {}, rowid FROM {} NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid", list, name));
  if (!read) return std::unexpected(recovery_error(read.error()));
  // Reads from `start` to the end (false) or to damage (true).
  auto read_from = [&](std::int64_t start) -> Result<bool> {
    (void)read->reset();  // it echoes the failed step before; the statement is reset all the same
    if (auto r = read->bind(1, start); !r) return std::unexpected(recovery_error(r.error()));
    for (;;) {
      auto more = read->step();
      if (!more) {
        if (more.error().damaged()) return true;
        return std::unexpected(recovery_error(more.error()));
      }
      if (!*more) return false;
      if (!take_row(*read)) continue;  // read already, or out of order
      // take_row has just set last to this row's rowid, which is therefore the first one after the
      // damage. The exchange clears the marker, so later rows leave that end alone.
      if (open != none) lost[std::exchange(open, none)].before = last;
      if (gather) {
        gathered.push_back(std::move(row));
        // A moved-from map has unspecified contents, so it is emptied before the next row is read
        // into it.
        row.clear();
      } else if (auto r = each(std::move(row)); !r) {
        return std::unexpected(r.error());
      }
    }
  };
  // Whether a read from `k` gets past damage to its first row or its end.
  auto readable_from = [&](std::int64_t k) -> Result<bool> {
    (void)read->reset();  // it echoes the failed step before; the statement is reset all the same
    if (auto r = read->bind(1, k); !r) return std::unexpected(recovery_error(r.error()));
    // A single step decides. Reaching the end counts as readable too, since no damage was met.
    // Neither row nor last is touched, so read_from will read the probed row again and hand it
    // over.
    auto more = read->step();
    if (more) return true;
    if (more.error().damaged()) return false;
    return std::unexpected(recovery_error(more.error()));
  };
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> start = std::numeric_limits<std::int64_t>::min();
  // With 41 as the last rowid read, reading resumes at 42. After the largest possible rowid there
  // is nowhere to resume and adding one would overflow, so the loop is skipped and an open-ended
  // stretch is recorded instead.
  if (last) start = *last == top ? std::nullopt : std::optional(*last + 1);
  if (!start) lost.push_back({last, std::nullopt});
  while (start) {
    auto damaged = read_from(*start);
    if (!damaged) return std::unexpected(damaged.error());
    if (!*damaged) break;
    // The stretch starts after the last row read and has no upper end yet. It gets one only if a
    // later read finds a row; damage that runs to the end of the table leaves it open.
    lost.push_back({last, std::nullopt});
    open = lost.size() - 1;
    if (last && *last == top) break;
    // The read failed at the first rowid past the last row it read.
    const std::int64_t failed = last && *last >= *start ? *last + 1 : *start;
    // Doubling steps past it until a read gets through, then halving back
    // to the first rowid a read gets through from.
    std::int64_t bad = failed;
    std::optional<std::int64_t> good;
    constexpr auto widest = std::numeric_limits<std::uint64_t>::max();
    // Steps are measured from the failed rowid: from 100 the probes are 101, 102, 104, 108 and so
    // on. The step is capped because doubling 2^63 would wrap to zero; the capped step reaches the
    // top from any start, which ends the search within 65 probes.
    for (std::uint64_t step = 1; bad != top; step = step > widest / 2 ? widest : step * 2) {
      const std::int64_t k = plus_saturated(failed, step);
      auto ok = readable_from(k);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) {
        good = k;
        break;
      }
      bad = k;
    }
    // Not even the largest rowid could be read from, so the rest of the table stays in the open
    // stretch.
    if (!good) break;
    // Halves the gap between a rowid that fails and one that gets through. With bad 104 and good
    // 108, 106 is tried; if it works, 105 is next, and if that fails the result is 106. The gap is
    // taken unsigned because it can exceed the signed range.
    while (static_cast<std::uint64_t>(*good) - static_cast<std::uint64_t>(bad) > 1) {
      const std::int64_t mid =
          plus_saturated(bad, (static_cast<std::uint64_t>(*good) - static_cast<std::uint64_t>(bad)) / 2);
      auto ok = readable_from(mid);
      if (!ok) return std::unexpected(ok.error());
      (*ok ? *good : bad) = mid;
    }
    // Good lies above the failed rowid, so each round starts further on and the loop cannot repeat
    // a stretch.
    start = *good;
  }
  // The optional reader gets each lost stretch and may hand back several smaller ones that remain
  // unreadable. Without gathering, rows it finds go straight to the callback, after the rows from
  // later in the table, so the callback cannot count on rowid order here.
  if (stretches && !lost.empty()) {
    std::vector<UnreadableRows> still;
    for (const auto& stretch : lost) {
      auto within = stretches(table, stretch, [&](RowValues&& found) -> Result<void> {
        if (gather) {
          gathered.push_back(std::move(found));
          return {};
        }
        return each(std::move(found));
      });
      if (!within) return std::unexpected(within.error());
      still.insert(still.end(), within->begin(), within->end());
    }
    lost = std::move(still);
  }
  if (gather) {
    // Equal ids keep their order of arrival because the sort is stable. A row without an id column
    // is compared as NULL and comes first.
    std::stable_sort(gathered.begin(), gathered.end(), [](const RowValues& a, const RowValues& b) {
      auto ia = a.find("id"), ib = b.find("id");
      static const RowValue null;
      return sqlite_less(ia == a.end() ? null : ia->second, ib == b.end() ? null : ib->second);
    });
    for (auto& r : gathered)
      if (auto done = each(std::move(r)); !done) return std::unexpected(done.error());
  }
  return lost;
}

// A missing column, NULL and a value that is not text all give the same error. The view points
// into the row and is valid only while that value is neither changed nor moved.
std::expected<std::string_view, std::string> required_text_field(const RowValues& row, std::string_view column) {
  auto it = row.find(column);
  if (it != row.end())
    if (auto* s = std::get_if<std::string>(&it->second)) return std::string_view(*s);
  return std::unexpected(fmt::format("Invalid or missing {}", column));
}

// NULL is a valid answer here and gives an empty optional, but a column absent from the row is
// still an error. The view has the same lifetime as the one from required_text_field.
std::expected<std::optional<std::string_view>, std::string> optional_text_field(const RowValues& row,
                                                                                std::string_view column) {
  auto it = row.find(column);
  if (it != row.end()) {
    if (std::holds_alternative<std::monostate>(it->second)) return std::optional<std::string_view>();
    if (auto* s = std::get_if<std::string>(&it->second)) return std::optional<std::string_view>(*s);
  }
  return std::unexpected(fmt::format("Invalid or missing {}", column));
}

// Prepares a statement anew for every call. Loops over many rows should keep one RowInserter, as
// copy_table_rows does.
kit::sqlite::Result<std::int64_t> insert_rebuilt_row(Connection& target, std::string_view table,
                                                     const std::vector<ColumnInfo>& columns, const RowValues& row) {
  return RowInserter(target, table, columns).insert(row);
}

// Keeps two statements, plain and upsert, each prepared on first use and then reused. Only the
// default project takes the upsert; a key conflict on any other row is returned as an error.
kit::sqlite::Result<std::int64_t> RowInserter::insert(const RowValues& row) {
  // The default project of a fresh schema is overwritten, not duplicated.
  bool upsert = false;
  if (table_ == "projects") {
    auto it = row.find("id");
    if (it != row.end())
      if (auto* id = std::get_if<std::string>(&it->second); id && *id == "ProjectDefault") upsert = true;
  }
  auto& slot = upsert ? upsert_ : plain_;
  if (!slot) {
    std::string names, marks;
    for (const auto& c : columns_) {
      if (!names.empty()) {
        names += ',';
        marks += ',';
      }
      names += quote_identifier(c.name);
      marks += '?';
    }
    // For columns id and name this gives two quoted names and two question marks. On conflict the
    // upsert replaces name and model_json alone, and other columns of the existing project keep
    // their values.
    auto st = target_.prepare(
        fmt::format("INSERT INTO {} ({}) VALUES ({}){}", quote_identifier(table_), names, marks,
                    upsert ? " ON CONFLICT(id) DO UPDATE SET name=excluded.name,model_json=excluded.model_json" : ""));
    if (!st) return std::unexpected(st.error());
    slot.emplace(std::move(*st));
  }
  auto& st = *slot;
  int index = 0;
  for (const auto& c : columns_) {
    ++index;
    // The target's columns decide what is stored. A column the row lacks is bound to NULL, which
    // bypasses its schema default, and row entries unknown to the target are ignored. Every
    // parameter is rebound, so nothing lingers from the previous row.
    auto it = row.find(c.name);
    auto b = it == row.end() ? st.bind(index, nullptr) : bind_value(st, index, it->second);
    if (!b) return std::unexpected(b.error());
  }
  // The outcome is kept before the reset, which readies the statement for the next row and may
  // only repeat the same failure.
  auto ran = st.run();
  (void)st.reset();
  if (!ran) return std::unexpected(ran.error());
  return target_.changes();
}

// Copies by column name, so the two schemas may differ in column order. Unlike
// for_each_readable_row it does not get past damage: the first bad page ends the copy with an
// error, and rows inserted so far are not undone here.
Result<void> copy_table_rows(Connection& source, Connection& target, std::string_view table) {
  // Rows already in the target's registry are cleared first, so that only the source's entries
  // remain after the copy.
  if (table == "registry")
    if (auto r = target.execute("DELETE FROM registry"); !r) return std::unexpected(recovery_error(r.error()));
  auto columns = table_column_info(target, table);
  if (!columns) return std::unexpected(columns.error());
  auto stored = stored_columns(source, table);
  if (!stored) return std::unexpected(stored.error());
  auto st = source.prepare(fmt::format("SELECT {} FROM {}", *stored, quote_identifier(table)));
  if (!st) return std::unexpected(recovery_error(st.error()));
  RowInserter inserter(target, table, std::move(*columns));
  return for_each_row(*st, [&](RowValues&& row) -> Result<void> {
    if (auto r = inserter.insert(row); !r) return std::unexpected(recovery_error(r.error()));
    return {};
  });
}

// For each listed table, takes the highest of the largest id, the stored sequence and the caller's
// seen value. With 40, 57 and 60 the target continues from 60, so ids of deleted or lost rows are
// not reused.
Result<void> carry_sequence_high_water(Connection& source, Connection& target,
                                       const std::map<std::string, std::int64_t, std::less<>>* seen) {
  // SQLite creates this table only once a schema has an AUTOINCREMENT column. Asking first avoids
  // a failed query on sources that never had one.
  auto has_sequence = source.query_one<std::int64_t>("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'");
  if (!has_sequence) return std::unexpected(recovery_error(has_sequence.error()));
  for (std::string_view table : {"proxies", "session_profiles", "browser_profiles", "browser_sessions", "requests",
                                 "events", "recovery_reports"}) {
    auto exists = source.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name = ?1 AND type = 'table')", table);
    if (!exists) return std::unexpected(recovery_error(exists.error()));
    if (exists->value_or(0) == 0) continue;
    auto columns = table_column_info(source, table);
    if (!columns) return std::unexpected(columns.error());
    std::int64_t highest = 0;
    if (std::any_of(columns->begin(), columns->end(), [](const ColumnInfo& c) { return c.name == "id"; })) {
      auto max_id = source.query_one<std::int64_t>(
          fmt::format("SELECT coalesce(max(id), 0) FROM {} WHERE typeof(id) = 'integer'", quote_identifier(table)));
      // Past a damaged page, the last rowid still counts: SQLite finds it
      // by the table's right edge alone.
      if (!max_id && max_id.error().damaged())
        max_id = source.query_one<std::int64_t>(
            fmt::format("SELECT coalesce(max(rowid), 0) FROM {}", quote_identifier(table)));
      // If both lookups hit damage, highest stays 0 and the sequence and seen values below have to
      // supply it.
      if (!max_id && !max_id.error().damaged()) return std::unexpected(recovery_error(max_id.error()));
      if (max_id) highest = max_id->value_or(0);
    }
    if (has_sequence->has_value()) {
      auto seq = source.query_one<std::int64_t>(
          "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = ?1 AND typeof(seq) = 'integer'", table);
      // A damaged sequence table leaves the highest id to carry.
      if (!seq && !seq.error().damaged()) return std::unexpected(recovery_error(seq.error()));
      if (seq) highest = std::max(highest, seq->value_or(0));
    }
    if (seen)
      if (auto it = seen->find(table); it != seen->end()) highest = std::max(highest, it->second);
    // The counter can rise but not fall: with 57 to carry, 12 becomes 57 and 70 stays 70. SQLite's
    // sequence table has no unique key on name, so an upsert is not possible and the insert below
    // adds the row only when this update found none.
    if (auto r = target.execute("UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1", table, highest); !r)
      return std::unexpected(recovery_error(r.error()));
    if (auto r = target.execute("INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS "
                                "(SELECT 1 FROM sqlite_sequence WHERE name = ?1)",
                                table, highest);
        !r)
      return std::unexpected(recovery_error(r.error()));
  }
  return {};
}

}  // namespace ilvo::models::recovery
