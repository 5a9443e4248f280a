// What the schema changes share: the write-transaction frame of plans and
// refreshes, batches whose failure takes a fixed prefix, and column tests
// made just before the statement they guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/agent/schema.h"
#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

inline Error prefixed(std::string_view prefix, const kit::sqlite::SqliteError& e) {
  return Error::message(std::string(prefix) + e.message);
}

inline Result<void> run_batch(kit::sqlite::Connection& db, std::string_view sql, std::string_view failure) {
  if (auto r = db.execute_batch(sql); !r) return std::unexpected(prefixed(failure, r.error()));
  return {};
}

// "BEGIN IMMEDIATE", the work, "COMMIT"; "ROLLBACK" (its own failure
// ignored) after a failing step or commit.
template <class Work>
Result<void> in_write_transaction(kit::sqlite::Connection& db, Work&& work) {
  if (auto r = db.execute_batch("BEGIN IMMEDIATE"); !r)
    return std::unexpected(prefixed("Could not begin Ilvo schema update: ", r.error()));
  if (Result<void> r = work(); !r) {
    (void)db.execute_batch("ROLLBACK");
    return r;
  }
  if (auto r = db.execute_batch("COMMIT"); !r) {
    (void)db.execute_batch("ROLLBACK");
    return std::unexpected(prefixed("Could not commit Ilvo schema update: ", r.error()));
  }
  return {};
}

inline Result<void> add_column_if_missing(kit::sqlite::Connection& db, std::string_view table, std::string_view column,
                                          std::string_view sql, std::string_view failure) {
  auto columns = table_columns(db, table);
  if (!columns) return std::unexpected(columns.error());
  if (columns->contains(std::string(column))) return {};
  return run_batch(db, sql, failure);
}

inline Result<void> drop_column_if_present(kit::sqlite::Connection& db, std::string_view table, std::string_view column,
                                           std::string_view failure) {
  auto columns = table_columns(db, table);
  if (!columns) return std::unexpected(columns.error());
  if (!columns->contains(std::string(column))) return {};
  return run_batch(db, "ALTER TABLE " + std::string(table) + " DROP COLUMN " + std::string(column) + ";", failure);
}

// Column `index` of every row of `stmt`, read as T; a failure to step or to
// read becomes `fail(error)`.
template <class T, class Fail>
Result<std::vector<T>> collect_column(kit::sqlite::Statement& stmt, int index, Fail fail) {
  std::vector<T> values;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(fail(row.error()));
    if (!*row) return values;
    auto value = stmt.get<T>(index);
    if (!value) return std::unexpected(fail(value.error()));
    values.push_back(std::move(*value));
  }
}

// Column 0 of every row, read in full before the caller changes anything.
Result<std::vector<std::int64_t>> read_integers(kit::sqlite::Connection& db, std::string_view sql,
                                                std::string_view inspect, std::string_view read);

// The compact JSON text of the built-in fingerprint profile.
std::string builtin_profile_json();

}  // namespace ilvo::models::agent
