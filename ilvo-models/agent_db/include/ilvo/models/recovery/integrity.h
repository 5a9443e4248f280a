// The acceptance test of the agent database: each recovery table's
// structure against a fresh in-memory schema, SQLite's own checks, the
// proxies' endpoints, the profile and workspace loaders, and every row's
// rules and references. Reads only, inside one read transaction when the
// caller holds none, so it judges one state of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

// The checks in order; `after_check` of validate_database_integrity is
// called after each one that passed (tests put a second writer there).
enum class IntegrityCheck { structure, quick_check, foreign_keys, proxies, loaders, rows };

struct IntegrityOptions {
  // A file of at least this size is checked on several connections at once
  // (one state of the file still: see validate_database_integrity). The
  // connections cost about a millisecond, which a small file never repays.
  std::uint64_t parallel_from_bytes = 8 * 1024 * 1024;
  // Set to whether they did (tests and benchmarks).
  bool* checked_at_once = nullptr;
};

// Checks run one after another and stop at the first failure, or, on a
// large file and outside a caller's transaction, at once on connections
// that read the same state; then `after_check` is called in order once all
// have ended. The outcome is the same either way.
Result<void> validate_database_integrity(kit::sqlite::Connection& db);
Result<void> validate_database_integrity(kit::sqlite::Connection& db,
                                         const std::function<void(IntegrityCheck)>& after_check);
Result<void> validate_database_integrity(kit::sqlite::Connection& db,
                                         const std::function<void(IntegrityCheck)>& after_check,
                                         const IntegrityOptions& options);

// The sorted structure lines of one table (columns, foreign keys, indexes
// and their columns, the CHECK texts that matter, the trigger count).
Result<std::vector<std::string>> table_signature(kit::sqlite::Connection& db, std::string_view table);

// Makes each recovery table whose structure signature differs from the
// current schema's again from the current statements (table, indexes,
// triggers), its rows copied by column name and its AUTOINCREMENT high
// water kept, in one transaction with foreign keys off. The ladder adds and
// moves columns where it can; this leaves a migrated file with exactly the
// schema of a new one.
Result<void> conform_to_current_schema(kit::sqlite::Connection& db);

// True when the file's schema objects (tables, indexes, triggers) are the
// current schema's, statement for statement, and that schema passes
// agent::validate_schema_columns: the file then passes it too, whose answer
// depends on nothing else.
bool has_current_schema(kit::sqlite::Connection& db);

kit::sqlite::Result<std::int64_t> count_table_triggers(kit::sqlite::Connection& db, std::string_view table);
kit::sqlite::Result<bool> has_user_tables(kit::sqlite::Connection& db);

// A connection to a fresh in-memory database with the current schema and
// foreign keys on.
Result<kit::sqlite::Connection> open_memory_database();
Result<kit::sqlite::Connection> open_reference_database();

}  // namespace ilvo::models::recovery
