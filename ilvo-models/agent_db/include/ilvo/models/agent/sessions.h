// The schema steps of browser sessions that the column pass runs: the
// archive table, the one-time conversion of saved page tabs into
// `browser_sessions` rows, explicit group ids and the keep-alive columns.
// None opens a transaction; a failing step returns at once and the caller
// decides what becomes of the work before it.
#pragma once

#include <cstdint>

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

// The largest number carried over into a sequence from outside the
// database (a saved tab's sessionNumber, a browser storage folder's name):
// the largest integer a JSON number holds exactly. A larger one (1e30,
// 2^63-1) would leave the sequence no room for the next automatic id, and
// every later insert, or every later open, would fail; it raises nothing.
inline constexpr std::int64_t largest_carried_number = (std::int64_t{1} << 53) - 1;

Result<void> create_archived_sessions(kit::sqlite::Connection& db);
// Seeds the `browser_sessions` counter above every saved session number,
// gives each group without sessions one session per saved tab and renames
// the group to Group<id> everywhere. A session number another tab already
// took gets an automatic id.
Result<void> migrate_tab_sessions(kit::sqlite::Connection& db);
Result<void> assign_explicit_group_ids(kit::sqlite::Connection& db);
Result<void> add_proxy_keepalive_columns(kit::sqlite::Connection& db);

}  // namespace ilvo::models::agent
