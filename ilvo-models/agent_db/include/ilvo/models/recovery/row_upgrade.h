// Bringing one row of an older backup up to the current columns before the
// rebuild inserts it: the legacy upgrade by source version, the clearing of
// unusable optional metadata, and the check of the upgraded row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/recovery/tables.h"

namespace ilvo::models::recovery {

// Adds, converts and replaces columns by the source version. Stops at the
// first reason, leaving the row as far as it got.
std::optional<std::string> upgrade_legacy_row(RowValues& row, std::string_view table, std::int64_t source_version);
// The same with the clock of the generation bump given.
std::optional<std::string> upgrade_legacy_row(RowValues& row, std::string_view table, std::int64_t source_version,
                                              std::int64_t now_seconds);

// Sets unusable optional metadata to NULL and appends each such column.
void clear_invalid_optional_metadata(RowValues& row, const std::vector<ColumnInfo>& columns,
                                     std::vector<std::string>& cleared);

// validate_stored_row, on a copy whose saved tabs are first converted the
// way the tab-session migration will convert them (sessions up to 39).
std::optional<std::string> validate_imported_row(const RowValues& row, const std::vector<ColumnInfo>& columns,
                                                 std::string_view table, std::int64_t source_version);

}  // namespace ilvo::models::recovery
