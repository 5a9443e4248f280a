// Repairs of a candidate database once its rows are in place: profile
// numbering above every browser storage folder on disk, and the workspace's
// metadata row and selections.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "ilvo/models/recovery/report.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

// The group or session number a browser storage folder name carries
// ("Tab-" + unpadded URL-safe Base64 of "Group<n>" or "Session<n>").
std::optional<std::int64_t> storage_folder_number(std::string_view name);

// Raises the browser_profiles AUTOINCREMENT counter to at least the largest
// number of the `Chromium` folder beside the database (never lowers it).
Result<void> raise_profile_sequence(kit::sqlite::Connection& db, const std::filesystem::path& database_path);

// Recreates a lost workspace row and clears selections of sessions or
// conversations that did not survive; appends an issue per repair.
Result<void> repair_workspace_metadata(kit::sqlite::Connection& target, kit::sqlite::Connection& source,
                                       const std::set<std::string>& source_tables, std::vector<RecoveryIssue>& issues);

}  // namespace ilvo::models::recovery
