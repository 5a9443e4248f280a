// The migration ladder of the agent database: every supported stored version
// reaches the current one in one write transaction, or the file stays as it
// was.
//
//   0 with no tables   create_schema
//   3 to 15            the older chain: steps entered at the stored version,
//                      then catalogue changes
//   16 to 52           the plan of that version (`migration_plans`): numbered
//                      changes of one catalogue and the step R that records 53
//   53                 nothing
//
// After any path the column pass, the required-columns check and the
// fingerprint upgrade run; the column pass is idempotent and is also part of
// every plan and of the fingerprint refresh of each opening.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

// Brings the database on `db` to version 53 (or creates the schema in a
// database without tables). Opens its own transactions: the caller holds
// none. `database_path` only fills messages.
Result<void> migrate_schema(kit::sqlite::Connection& db, std::string_view database_path);

// The idempotent column pass. Inside the caller's transaction when there is
// one; otherwise in a BEGIN IMMEDIATE transaction of its own, so that a
// column is never left without the values copied into it.
Result<void> apply_column_migrations(kit::sqlite::Connection& db);

// "BEGIN IMMEDIATE", the column pass, upgrade_stored_fingerprints, "COMMIT".
Result<void> refresh_fingerprints_in_transaction(kit::sqlite::Connection& db);
// "BEGIN IMMEDIATE", upgrade_stored_fingerprints, "COMMIT".
Result<void> upgrade_fingerprints_in_transaction(kit::sqlite::Connection& db);

// One step of a plan: a numbered change of the catalogue, or R (0), which
// records version 53.
inline constexpr int record_step = 0;

struct MigrationPlan {
  std::int64_t first_version;  // the stored versions this plan serves, inclusive
  std::int64_t last_version;
  std::span<const int> steps;
  std::string_view record_message;  // prefix of a failed step R
};

// The plans of versions 16 to 52, one row per shared plan.
std::span<const MigrationPlan> migration_plans();
// The plan of a stored version, or null outside 16 to 52.
const MigrationPlan* plan_for_version(std::int64_t version);

// The changes of the catalogue that are operations of their own. Each runs
// inside the caller's transaction.
Result<void> ensure_models_storage(kit::sqlite::Connection& db);            // 12
Result<void> ensure_tab_groups_column(kit::sqlite::Connection& db);         // 14
Result<void> migrate_browser_profile_columns(kit::sqlite::Connection& db);  // 17
Result<void> ensure_chat_reference_columns(kit::sqlite::Connection& db);    // 19
// Runs change `number` (1 to 21) of the catalogue; `database_path` is for
// change 20's message.
Result<void> run_catalogue_change(kit::sqlite::Connection& db, int number, std::string_view database_path);

// The fingerprint, User-Agent and viewport changes (11, 13, 15, 16).
Result<void> ensure_workspace_user_agent_column(kit::sqlite::Connection& db);
// Moves profiles of Chrome major `old_major` to the built-in profile's
// browser version.
Result<void> upgrade_fingerprint_browser_versions(kit::sqlite::Connection& db, std::string_view old_major);
Result<void> upgrade_chrome_identities(kit::sqlite::Connection& db);
Result<void> ensure_profile_viewport_columns(kit::sqlite::Connection& db);

// The data rewrites: the identity refresh of every opening, and the two
// renames of built-in session profile names.
Result<void> upgrade_stored_fingerprints(kit::sqlite::Connection& db);
Result<void> rename_conflicting_profile(kit::sqlite::Connection& db, std::string_view builtin_name);
Result<void> migrate_direct_profile_to_private(kit::sqlite::Connection& db);

}  // namespace ilvo::models::agent
