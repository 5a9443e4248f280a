// The second strategy of a recovery run: a fresh database with the current
// schema filled row by row from the backup. Every row is upgraded, checked
// and inserted, or left in the backup and reported; then the data
// migrations the source version still needs run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "ilvo/models/recovery/report.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

bool is_unsupported_table(std::string_view name);

Result<void> rebuild_from_backup(kit::sqlite::Connection& target, kit::sqlite::Connection& source,
                                 std::int64_t source_version, std::vector<RecoveryIssue>& issues);

}  // namespace ilvo::models::recovery
