// What the first opening of a process does with the agent database file:
//
//   version 0 (new), below 3, above 53   migrate_schema alone (creates or refuses)
//   53 and valid                         column pass and fingerprint upgrade in one
//                                        transaction, then the recovery status
//   3 to 52, or 53 failing validation    the recovery run (never migrated in place)
#pragma once

#include <filesystem>

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

Result<void> prepare_database(kit::sqlite::Connection& db, const std::filesystem::path& database_path);

}  // namespace ilvo::models::recovery
