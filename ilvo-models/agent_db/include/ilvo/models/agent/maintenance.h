// What the first opening of a process does once the schema is current: the
// Default session profile, the request log cut to a week and to the newest
// 10,000 requests (the WAL checkpoint is the opening's own statement), and
// the profile store operations they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "ilvo/models/agent/profile_rows.h"
#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

inline constexpr std::int64_t request_log_max_age_seconds = 604800;
inline constexpr std::int64_t request_log_max_requests = 10000;

// Makes sure one session profile is named exactly "Default": renames an
// older "Ilvo" profile or creates the Default profile, and normalises the
// labels of browser profiles. One write transaction.
Result<void> ensure_default_profile(kit::sqlite::Connection& db);
Result<void> ensure_default_profile(kit::sqlite::Connection& db, std::chrono::system_clock::time_point now);

// Deletes requests (and their events) started before now minus a week, then
// all but the newest 10,000 by id. One write transaction.
Result<void> prune_request_log(kit::sqlite::Connection& db);
Result<void> prune_request_log(kit::sqlite::Connection& db, std::chrono::system_clock::time_point now);

// Inserts one session profile row; `id` and `color` take their defaults and
// the joined proxy name is not written.
Result<void> save_session_profile(kit::sqlite::Connection& db, const SessionProfileRecord& profile);
// The session profiles by name (case ignored), stopping at the first row
// that does not decode.
Result<std::vector<SessionProfileRecord>> load_session_profiles(kit::sqlite::Connection& db);
// The browser profiles that have an open session, by id.
Result<std::vector<BrowserProfileRecord>> load_browser_profiles(kit::sqlite::Connection& db);

}  // namespace ilvo::models::agent
