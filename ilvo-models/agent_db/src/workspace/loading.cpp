#include "ilvo/models/workspace/loading.h"

#include <limits>

#include "ilvo/models/workspace/projects.h"

namespace ilvo::models::workspace {
namespace {

using kit::sqlite::Connection;
using kit::sqlite::Statement;

// One column of the workspace row; a missing row is an SQLite failure here.
template <class T>
Result<T> workspace_column(Connection& db, std::string_view sql) {
  auto value = db.query_one<T>(sql);
  if (!value) return std::unexpected(workspace_sql_error(value.error()));
  if (!*value) return std::unexpected(Error::message("Could not persist or restore workspace: no workspace row"));
  return std::move(**value);
}

template <class T>
Result<T> column(const Statement& stmt, int index) {
  auto v = stmt.get<T>(index);
  if (!v) return std::unexpected(workspace_sql_error(v.error()));
  return std::move(*v);
}

Result<bool> flag(const Statement& stmt, int index) {
  auto v = column<std::int64_t>(stmt, index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<std::optional<double>> optional_real(const Statement& stmt, int index) {
  switch (stmt.column_type(index)) {
    case kit::sqlite::Type::null:
      return std::nullopt;
    case kit::sqlite::Type::integer: {
      auto i = column<std::int64_t>(stmt, index);
      if (!i) return std::unexpected(i.error());
      return static_cast<double>(*i);
    }
    default:
      return column<std::optional<double>>(stmt, index);
  }
}

#define ILVO_TRY_ASSIGN(target, expr)                          \
  do {                                                         \
    auto try_value = (expr);                                   \
    if (!try_value) return std::unexpected(try_value.error()); \
    target = std::move(*try_value);                            \
  } while (false)

Result<void> read_sessions(Connection& db, WorkspaceState& state) {
  auto stmt = db.prepare(
      "SELECT session_id, position, is_closed, last_url, network_paused, bottom_panel, chat_presented, "
      "selected_tool, usage_json, selected_conversation_id, next_sequence, last_opened_at, viewport_preset, "
      "user_agent_override, page_tabs_json FROM workspace_sessions ORDER BY position, session_id");
  if (!stmt) return std::unexpected(workspace_sql_error(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(workspace_sql_error(row.error()));
    if (!*row) return {};
    WorkspaceSessionState session;
    std::string id;
    std::optional<std::int64_t> position;
    bool closed = false, unused = false;
    std::string usage_text, pages_text;
    std::int64_t next_sequence = 0;
    ILVO_TRY_ASSIGN(id, column<std::string>(*stmt, 0));
    ILVO_TRY_ASSIGN(position, column<std::optional<std::int64_t>>(*stmt, 1));
    ILVO_TRY_ASSIGN(closed, flag(*stmt, 2));
    ILVO_TRY_ASSIGN(session.last_url, column<std::optional<std::string>>(*stmt, 3));
    for (int i : {4, 5, 6}) ILVO_TRY_ASSIGN(unused, flag(*stmt, i));
    ILVO_TRY_ASSIGN(session.selected_tool, column<std::string>(*stmt, 7));
    ILVO_TRY_ASSIGN(usage_text, column<std::string>(*stmt, 8));
    ILVO_TRY_ASSIGN(session.chat.selectedConversationID, column<std::optional<std::string>>(*stmt, 9));
    ILVO_TRY_ASSIGN(next_sequence, column<std::int64_t>(*stmt, 10));
    if (next_sequence < 0 || next_sequence > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          Error::message("Could not persist or restore workspace: next_sequence is out of range for a u32"));
    session.chat.nextSequence = static_cast<std::uint64_t>(next_sequence);
    ILVO_TRY_ASSIGN(session.last_opened_at, optional_real(*stmt, 11));
    ILVO_TRY_ASSIGN(session.viewport_preset, column<std::optional<std::string>>(*stmt, 12));
    ILVO_TRY_ASSIGN(session.user_agent_override, column<std::optional<std::string>>(*stmt, 13));
    ILVO_TRY_ASSIGN(pages_text, column<std::string>(*stmt, 14));
    (void)unused;
    (void)closed;
    if (position) state.tab_order.push_back(id);
    auto pages = parse_workspace_pages(pages_text);
    if (!pages) return std::unexpected(workspace_json_error(pages.error()));
    session.pages = std::move(*pages);
    auto usage = parse_workspace_usage(usage_text);
    if (!usage) return std::unexpected(workspace_json_error(usage.error()));
    session.chat.usage = std::move(*usage);
    state.sessions.insert_or_assign(std::move(id), std::move(session));
  }
}

}  // namespace

Result<std::int64_t> read_workspace_revision(Connection& db) {
  auto revision = db.query_one<std::int64_t>("SELECT revision FROM workspace WHERE id = 1");
  if (!revision) return std::unexpected(workspace_sql_error(revision.error()));
  return revision->value_or(0);
}

Result<WorkspaceState> restore_workspace(Connection& db) {
  WorkspaceState state;
  ILVO_TRY_ASSIGN(state.selected_session_id, workspace_column<std::optional<std::string>>(
                                                 db, "SELECT selected_session_id FROM workspace WHERE id = 1"));
  std::string projects_text;
  ILVO_TRY_ASSIGN(projects_text, workspace_column<std::string>(db, "SELECT projects_json FROM workspace WHERE id = 1"));
  auto projects = parse_workspace_projects(projects_text);
  if (!projects) return std::unexpected(workspace_json_error(projects.error()));
  for (auto& p : projects->projects) state.projects.push_back({std::move(p), {}});
  state.selectedProjectID = std::move(projects->selectedProjectID);
  if (auto r = read_sessions(db, state); !r) return std::unexpected(r.error());
  if (auto r = reconcile_workspace_projects(db, state); !r) return std::unexpected(r.error());
  if (auto r = validate_workspace_state(state); !r) return std::unexpected(r.error());
  return state;
}

Result<void> load_workspace(Connection& db) {
  auto revision = read_workspace_revision(db);
  if (!revision) return std::unexpected(revision.error());
  if (*revision <= 0) {
    auto any = db.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM workspace_sessions) OR EXISTS(SELECT 1 FROM chat_conversations) OR "
        "EXISTS(SELECT 1 FROM chat_messages)");
    if (!any) return std::unexpected(workspace_sql_error(any.error()));
    if (any->value_or(0) != 0)
      return std::unexpected(Error::message("Could not persist or restore workspace: Workspace metadata is missing"));
    return {};
  }
  auto state = restore_workspace(db);
  if (!state) return std::unexpected(state.error());
  return {};
}

#undef ILVO_TRY_ASSIGN

}  // namespace ilvo::models::workspace
