// The agent database `ilvo-data.sqlite3` at its current schema version: the
// one definition of its tables, indexes and triggers (`create_schema`), the
// small schema readers every migration uses, and the required-columns check
// that every opening runs.
//
// Foreign keys are off by default in the SQLite this program links, so every
// connection of this library goes through `configure_connection` first.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

inline constexpr std::int64_t current_schema_version = 53;
inline constexpr std::int64_t oldest_upgradable_version = 3;

// Turns foreign-key enforcement on (outside any transaction, where SQLite
// honours it) and sets the 5 s busy timeout of the agent database.
Result<void> configure_connection(kit::sqlite::Connection& db);

// "Could not access browser sessions: " and the cause: the one wording of
// every SQLite failure of sessions and projects.
Error browser_sessions_error(const kit::sqlite::SqliteError& cause);

// The database's own tables (never `sqlite_*`).
Result<std::set<std::string>> list_tables(kit::sqlite::Connection& db);
// The column names of `table`; a missing table gives the empty set. The name
// goes into the PRAGMA as it is: callers pass only names of their own.
Result<std::set<std::string>> table_columns(kit::sqlite::Connection& db, std::string_view table);
// PRAGMA user_version.
Result<std::int64_t> read_schema_version(kit::sqlite::Connection& db);

// Builds the current schema in an empty database inside the caller's write
// transaction, ending at version 53.
Result<void> create_schema(kit::sqlite::Connection& db);

// A table of the current schema with exactly these columns.
struct RequiredTable {
  std::string_view name;
  std::span<const std::string_view> columns;
};
// The current tables in the order `validate_schema_columns` checks them.
std::span<const RequiredTable> required_tables();

// Checks that the tables, and each table's columns, are exactly the current
// ones. `database_path` only fills the message.
Result<void> validate_schema_columns(kit::sqlite::Connection& db, std::string_view database_path);

}  // namespace ilvo::models::agent
