// The schema steps of browser sessions that the column pass runs: the
// archive table, the one-time conversion of saved page tabs into
// `browser_sessions` rows, explicit group ids and the keep-alive columns.
// None opens a transaction; a failing step returns at once and the caller
// decides what becomes of the work before it.
#pragma once

#include "ilvo/models/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

Result<void> create_archived_sessions(kit::sqlite::Connection& db);
// Seeds the `browser_sessions` counter above every saved session number,
// gives each group without sessions one session per saved tab and renames
// the group to Group<id> everywhere. A session number another tab already
// took gets an automatic id.
Result<void> migrate_tab_sessions(kit::sqlite::Connection& db);
Result<void> assign_explicit_group_ids(kit::sqlite::Connection& db);
Result<void> add_proxy_keepalive_columns(kit::sqlite::Connection& db);

}  // namespace ilvo::models::agent
