// Proof that the stored workspace is one the browser can restore: the whole
// document is rebuilt from the workspace tables, its projects from the
// projects table, validated, and dropped. Nothing is written.
#pragma once

#include <cstdint>

#include "ilvo/models/error.h"
#include "ilvo/models/workspace/validate.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::workspace {

// One row of "SELECT id, role, content, completed_work_json, decision_json,
// reference_context FROM chat_messages ...": the decision is read before the
// completed work.
Result<WorkspaceMessage> read_chat_message_row(const kit::sqlite::Statement& row);
// 0 when there is no workspace row.
Result<std::int64_t> read_workspace_revision(kit::sqlite::Connection& db);
// The validated document.
Result<WorkspaceState> restore_workspace(kit::sqlite::Connection& db);
Result<void> load_workspace(kit::sqlite::Connection& db);

}  // namespace ilvo::models::workspace
