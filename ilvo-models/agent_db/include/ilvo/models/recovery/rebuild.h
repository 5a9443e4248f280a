// The second strategy of a recovery run: a fresh database with the current
// schema filled row by row from the backup. Every row is upgraded, checked
// and inserted, or left in the backup and reported; then the data
// migrations the source version still needs run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "ilvo/models/recovery/report.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

bool is_unsupported_table(std::string_view name);

// Where SQLite meets a damaged page of the source, the rows are read from
// the source file's pages (salvage.h). A source that is itself what was read
// from a file's pages comes with `pages`: what those could not give and the
// largest id seen per table.
struct PageReading {
  std::map<std::string, std::vector<UnreadableRows>, std::less<>> lost;
  std::map<std::string, std::int64_t, std::less<>> highest;
};

Result<void> rebuild_from_backup(kit::sqlite::Connection& target, kit::sqlite::Connection& source,
                                 std::int64_t source_version, std::vector<RecoveryIssue>& issues,
                                 const PageReading* pages = nullptr);

}  // namespace ilvo::models::recovery
