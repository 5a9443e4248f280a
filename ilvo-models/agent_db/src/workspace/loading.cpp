/*
 * Rebuilds the workspace state from its SQLite tables: first the single workspace row, then the
 * sessions with their conversations and messages, after which the projects are brought in line
 * with the project tables and the whole is validated. The first failure ends the reading and is
 * returned; no partial state reaches the caller. Sessions, conversations and messages are read by
 * nested loops over three prepared statements, the inner two being rerun with a new parent id.
 * load_workspace uses the restore purely as a check and discards the state.
 */
#include "ilvo/models/workspace/loading.h"

#include <limits>
#include <type_traits>

#include "ilvo/models/workspace/projects.h"
#include "kit/text/utf8.h"

namespace ilvo::models::workspace {

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves its value into the target. The hidden return means it fits only functions whose result can
// be built from that error. The do/while wrapper makes it one statement, so it can follow an
// unbraced `if`.
#define ILVO_TRY_ASSIGN(target, expr)                          \
  do {                                                         \
    auto try_value = (expr);                                   \
    if (!try_value) return std::unexpected(try_value.error()); \
    target = std::move(*try_value);                            \
  } while (false)

namespace {

using kit::sqlite::Connection;
using kit::sqlite::Statement;

// One column of the workspace row; a missing row is an SQLite failure here.
// Text is read as a string only when it is UTF-8, as every reader of the
// workspace expects; other bytes stored as TEXT are a conversion failure.
template <class T>
Result<void> check_text(const T& value, int index) {
  // Stays empty for numbers and for an optional holding NULL, which therefore pass without a
  // check.
  std::optional<std::string_view> text;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) text = value;
  if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::string_view>>)
    if (value) text = *value;
  if (text)
    if (auto invalid = kit::text::describe_invalid_utf8(*text))
      return std::unexpected(
          workspace_sql_error(kit::sqlite::SqliteError::conversion_failure(index, kit::sqlite::Type::text, *invalid)));
  return {};
}

// Two layers of optional keep two cases apart: with an optional T, a missing row leaves the outer
// one empty and is an error, while a NULL column leaves the inner one empty and is returned as a
// value.
template <class T>
Result<T> workspace_column(Connection& db, std::string_view sql) {
  auto value = db.query_one<T>(sql);
  if (!value) return std::unexpected(workspace_sql_error(value.error()));
  if (!*value) return std::unexpected(Error::message("Could not persist or restore workspace: no workspace row"));
  if (auto r = check_text(**value, 0); !r) return std::unexpected(r.error());
  return std::move(**value);
}

// Reads one column of the statement's current row, with the type failure and the UTF-8 failure
// both reported as workspace errors.
template <class T>
Result<T> column(const Statement& stmt, int index) {
  auto v = stmt.get<T>(index);
  if (!v) return std::unexpected(workspace_sql_error(v.error()));
  if (auto r = check_text(*v, index); !r) return std::unexpected(r.error());
  return std::move(*v);
}

// Any nonzero integer counts as true here, while the row check of the same columns accepts 0 and 1
// alone.
Result<bool> flag(const Statement& stmt, int index) {
  auto v = column<std::int64_t>(stmt, index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// SQLite may hold a whole number as an integer even where a real is meant, so an integer 5 is read
// as such and becomes 5.0. NULL gives no value; the remaining kinds are left to the typed read.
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

// The reader's return type fixes T, so a target of another type fails to compile instead of being
// read wrongly.
template <class T>
Result<T> read_json(std::string_view text, ReadResult<T> (*reader)(std::string_view)) {
  auto value = reader(text);
  if (!value) return std::unexpected(workspace_json_error(value.error()));
  return std::move(*value);
}

// The messages of one conversation, in their order.
Result<std::vector<WorkspaceMessage>> read_messages(Statement& stmt, const std::string& conversation_id) {
  // The statement is shared by successive conversations. SQLite refuses new bindings on a
  // statement that has been stepped and not reset, so the reset must come before the bind.
  if (auto r = stmt.reset(); !r) return std::unexpected(workspace_sql_error(r.error()));
  if (auto b = stmt.bind(1, conversation_id); !b) return std::unexpected(workspace_sql_error(b.error()));
  std::vector<WorkspaceMessage> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(workspace_sql_error(row.error()));
    if (!*row) return out;
    auto message = read_chat_message_row(stmt);
    if (!message) return std::unexpected(message.error());
    out.push_back(std::move(*message));
  }
}

// Two separate statements are needed because the messages of a conversation are read while the
// conversations statement still stands on its row; resetting a single shared one would lose the
// place in the outer loop.
struct ChatStatements {
  Statement conversations;
  Statement messages;
};

// The conversations of one workspace session, in their order.
Result<std::vector<WorkspaceConversation>> read_conversations(ChatStatements& chat, const std::string& session_id) {
  // The caller keeps one pair of statements for its whole run, so this one is rewound and bound to
  // the new session before stepping.
  Statement& stmt = chat.conversations;
  if (auto r = stmt.reset(); !r) return std::unexpected(workspace_sql_error(r.error()));
  if (auto b = stmt.bind(1, session_id); !b) return std::unexpected(workspace_sql_error(b.error()));
  std::vector<WorkspaceConversation> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(workspace_sql_error(row.error()));
    if (!*row) return out;
    WorkspaceConversation c;
    std::optional<std::string> configuration, mention_draft;
    ILVO_TRY_ASSIGN(c.id, column<std::string>(stmt, 0));
    ILVO_TRY_ASSIGN(c.title, column<std::string>(stmt, 1));
    ILVO_TRY_ASSIGN(c.draft, column<std::string>(stmt, 2));
    ILVO_TRY_ASSIGN(c.scrollMessageID, column<std::optional<std::string>>(stmt, 3));
    ILVO_TRY_ASSIGN(configuration, column<std::optional<std::string>>(stmt, 4));
    ILVO_TRY_ASSIGN(mention_draft, column<std::optional<std::string>>(stmt, 5));
    // Runs the inner statement to its end before the outer one steps on. Broken messages are thus
    // reported before a broken configuration or draft of the same conversation.
    ILVO_TRY_ASSIGN(c.messages, read_messages(chat.messages, c.id));
    // Kept as read: the usability rule of chat documents does not apply to the column.
    if (configuration)
      ILVO_TRY_ASSIGN(c.chatConfiguration, read_json(*configuration, parse_workspace_chat_configuration));
    if (mention_draft) ILVO_TRY_ASSIGN(c.mentionDraft, read_json(*mention_draft, parse_workspace_mention_draft));
    out.push_back(std::move(c));
  }
}

// The readers fetch columns by index, so the order of both SELECT lists must change together with
// read_conversations and read_chat_message_row.
Result<ChatStatements> prepare_chat_statements(Connection& db) {
  auto conversations = db.prepare(
      "SELECT id, title, draft, scroll_message_id, chat_configuration_json, mention_draft_json FROM "
      "chat_conversations WHERE session_id = ?1 ORDER BY position");
  if (!conversations) return std::unexpected(workspace_sql_error(conversations.error()));
  auto messages = db.prepare(
      "SELECT id, role, content, completed_work_json, decision_json, reference_context FROM chat_messages WHERE "
      "conversation_id = ?1 ORDER BY position");
  if (!messages) return std::unexpected(workspace_sql_error(messages.error()));
  return ChatStatements{std::move(*conversations), std::move(*messages)};
}

// Fills sessions, tab_order and closed_sessions of the given state. On failure the state keeps the
// rows read so far, so the caller has to drop it. The indexes 0 to 14 below follow the SELECT
// list.
Result<void> read_sessions(Connection& db, WorkspaceState& state) {
  auto stmt = db.prepare(
      "SELECT session_id, position, is_closed, last_url, network_paused, bottom_panel, chat_presented, "
      "selected_tool, usage_json, selected_conversation_id, next_sequence, last_opened_at, viewport_preset, "
      "user_agent_override, page_tabs_json FROM workspace_sessions ORDER BY position, session_id");
  if (!stmt) return std::unexpected(workspace_sql_error(stmt.error()));
  auto chat = prepare_chat_statements(db);
  if (!chat) return std::unexpected(chat.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(workspace_sql_error(row.error()));
    if (!*row) return {};
    WorkspaceSessionState session;
    std::string id;
    std::string usage_text, pages_text;
    std::int64_t next_sequence = 0;
    ILVO_TRY_ASSIGN(id, column<std::string>(*stmt, 0));
    ILVO_TRY_ASSIGN(session.position, column<std::optional<std::int64_t>>(*stmt, 1));
    ILVO_TRY_ASSIGN(session.is_closed, flag(*stmt, 2));
    ILVO_TRY_ASSIGN(session.last_url, column<std::optional<std::string>>(*stmt, 3));
    ILVO_TRY_ASSIGN(session.network_paused, flag(*stmt, 4));
    ILVO_TRY_ASSIGN(session.bottom_panel, flag(*stmt, 5));
    ILVO_TRY_ASSIGN(session.chat_presented, flag(*stmt, 6));
    ILVO_TRY_ASSIGN(session.selected_tool, column<std::string>(*stmt, 7));
    ILVO_TRY_ASSIGN(usage_text, column<std::string>(*stmt, 8));
    // The row's selection and sequence stand as stored; the validation judges them.
    WorkspaceChats chats;
    ILVO_TRY_ASSIGN(chats.selectedConversationID, column<std::optional<std::string>>(*stmt, 9));
    ILVO_TRY_ASSIGN(next_sequence, column<std::int64_t>(*stmt, 10));
    // Checked before the narrowing cast, which would otherwise wrap: 4294967296 would become 0. A
    // value of 1 passes here and is refused later by the validation, whose minimum is 2.
    if (next_sequence < 0 || next_sequence > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          Error::message("Could not persist or restore workspace: next_sequence is out of range for a u32"));
    chats.nextSequence = static_cast<std::uint32_t>(next_sequence);
    ILVO_TRY_ASSIGN(session.last_opened_at, optional_real(*stmt, 11));
    ILVO_TRY_ASSIGN(session.viewport_preset, column<std::optional<std::string>>(*stmt, 12));
    ILVO_TRY_ASSIGN(session.user_agent_override, column<std::optional<std::string>>(*stmt, 13));
    ILVO_TRY_ASSIGN(pages_text, column<std::string>(*stmt, 14));
    // Rows arrive sorted by position, so appending yields the tab order. SQLite sorts NULL first,
    // but a row without a position is not a tab and is left out. This and the next test are
    // independent, and both need `id` before it is moved away below.
    if (session.position) state.tab_order.push_back(id);
    if (session.is_closed) state.closed_sessions.push_back(id);
    ILVO_TRY_ASSIGN(chats.conversations, read_conversations(*chat, id));
    ILVO_TRY_ASSIGN(session.pages, read_json(pages_text, parse_workspace_pages));
    WorkspaceTokenUsageMap usage;
    ILVO_TRY_ASSIGN(usage, read_json(usage_text, parse_workspace_usage));
    // Reduces the chat to what the validation reads: titles, drafts and message contents are not
    // carried into the state.
    session.chat = chat_state(chats, usage);
    // `id` is given up here, so this has to stay the last use of it in the loop.
    state.sessions.insert_or_assign(std::move(id), std::move(session));
  }
}

}  // namespace

// Expects the statement to stand on a row whose six columns are id, role, content, completed work,
// decision and reference context, in that order. It neither steps nor resets the statement; that
// remains with the caller.
Result<WorkspaceMessage> read_chat_message_row(const Statement& row) {
  WorkspaceMessage m;
  // Read in place: only their parsed form is kept.
  std::optional<std::string_view> completed_work, decision;
  ILVO_TRY_ASSIGN(m.id, column<std::string>(row, 0));
  ILVO_TRY_ASSIGN(m.role, column<std::string>(row, 1));
  ILVO_TRY_ASSIGN(m.content, column<std::string>(row, 2));
  ILVO_TRY_ASSIGN(completed_work, column<std::optional<std::string_view>>(row, 3));
  ILVO_TRY_ASSIGN(decision, column<std::optional<std::string_view>>(row, 4));
  ILVO_TRY_ASSIGN(m.referenceContext, column<std::optional<std::string>>(row, 5));
  // The two views point into the current row, whose memory SQLite keeps only until the next step
  // or reset, so both are parsed before returning.
  if (decision) ILVO_TRY_ASSIGN(m.decision, read_json(*decision, parse_workspace_decision));
  if (completed_work) ILVO_TRY_ASSIGN(m.completedWork, read_json(*completed_work, parse_workspace_completed_work));
  return m;
}

// A missing row gives 0, the same as a stored 0; load_workspace treats both as a workspace without
// metadata.
Result<std::int64_t> read_workspace_revision(Connection& db) {
  auto revision = db.query_one<std::int64_t>("SELECT revision FROM workspace WHERE id = 1");
  if (!revision) return std::unexpected(workspace_sql_error(revision.error()));
  return revision->value_or(0);
}

// Needs the workspace row to exist: the first column read fails without it. Callers that cannot be
// sure look at the revision first, as load_workspace does.
Result<WorkspaceState> restore_workspace(Connection& db) {
  WorkspaceState state;
  ILVO_TRY_ASSIGN(state.selected_session_id, workspace_column<std::optional<std::string>>(
                                                 db, "SELECT selected_session_id FROM workspace WHERE id = 1"));
  std::string text;
  ILVO_TRY_ASSIGN(text, workspace_column<std::string>(db, "SELECT global_chat_json FROM workspace WHERE id = 1"));
  WorkspaceGlobalChat global_chat;
  ILVO_TRY_ASSIGN(global_chat, read_json(text, parse_workspace_global_chat));
  // The global chat is reduced like the session chats, to the parts the validation judges.
  state.global_chat = chat_state(global_chat);
  ILVO_TRY_ASSIGN(text, workspace_column<std::string>(db, "SELECT projects_json FROM workspace WHERE id = 1"));
  WorkspaceProjects projects;
  ILVO_TRY_ASSIGN(projects, read_json(text, parse_workspace_projects));
  for (auto& p : projects.projects) state.projects.push_back(project_state(std::move(p)));
  state.selectedProjectID = std::move(projects.selectedProjectID);
  if (auto r = read_sessions(db, state); !r) return std::unexpected(r.error());
  // Has to come before the validation: it removes projects that have no row any more and replaces
  // a selection that names none of those left, which the validation would refuse.
  if (auto r = reconcile_workspace_projects(db, state); !r) return std::unexpected(r.error());
  if (auto r = validate_workspace_state(state); !r) return std::unexpected(r.error());
  return state;
}

Result<void> load_workspace(Connection& db) {
  auto revision = read_workspace_revision(db);
  if (!revision) return std::unexpected(revision.error());
  // No saved workspace is fine as long as nothing hangs on it. Revision 0 with three empty tables
  // succeeds; revision 0 with a single chat message fails, since that row has no workspace to
  // belong to.
  if (*revision <= 0) {
    auto any = db.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM workspace_sessions) OR EXISTS(SELECT 1 FROM chat_conversations) OR "
        "EXISTS(SELECT 1 FROM chat_messages)");
    if (!any) return std::unexpected(workspace_sql_error(any.error()));
    if (any->value_or(0) != 0)
      return std::unexpected(Error::message("Could not persist or restore workspace: Workspace metadata is missing"));
    return {};
  }
  // The restored state is thrown away; what counts is that it could be read and passed the
  // validation.
  auto state = restore_workspace(db);
  if (!state) return std::unexpected(state.error());
  return {};
}

#undef ILVO_TRY_ASSIGN

}  // namespace ilvo::models::workspace
