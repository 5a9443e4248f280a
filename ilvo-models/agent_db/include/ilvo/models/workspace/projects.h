// The workspace document's project list, rebuilt from the projects table:
// the table decides which projects exist and what they are called; the
// document keeps only its chats and the still-open part of its session order.
#pragma once

#include "ilvo/models/error.h"
#include "ilvo/models/workspace/validate.h"
#include "kit/json/error.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::workspace {

// "Could not persist or restore workspace: " followed by the cause.
Error workspace_sql_error(const kit::sqlite::SqliteError& cause);
Error workspace_json_error(const kit::json::Error& cause);

// Changes only the document; nothing is written.
Result<void> reconcile_workspace_projects(kit::sqlite::Connection& db, WorkspaceState& state);

}  // namespace ilvo::models::workspace
