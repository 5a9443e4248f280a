/*
 * Judges one stored row by itself and answers with a reason, or with nothing when the row is
 * acceptable. check_workspace_row picks the check by table name, and the first broken rule decides
 * the reason. Beyond column kinds and JSON, a session or workspace row is put into an otherwise
 * empty state and run through the full validation, so both share its rules; a message goes through
 * the validation's single-message entry. Rules between rows, such as ids unique across sessions,
 * cannot be judged here.
 */
#include "ilvo/models/workspace/row_check.h"

#include <cmath>

#include "ilvo/models/identifiers.h"
#include "ilvo/models/workspace/validate.h"

namespace ilvo::models::workspace {
namespace {

using Reason = std::optional<std::string>;

std::string column_reason(std::string_view column) { return "Invalid " + std::string(column); }

// A null pointer means the column is absent from the row; a stored NULL is found and holds
// std::monostate. The checks rely on the difference.
const StoredValue* find(const StoredRow& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : &it->second;
}

// NULL gives none; text gives its value; absent or another kind fails.
std::expected<std::optional<std::string>, std::string> optional_text(const StoredRow& row, std::string_view column,
                                                                     std::string reason) {
  const StoredValue* v = find(row, column);
  if (v && std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return std::unexpected(std::move(reason));
}

// Stricter than a truth test: 2 is refused, and so is a column that is absent or not an integer.
std::expected<bool, std::string> flag(const StoredRow& row, std::string_view column) {
  auto v = require_integer_column(row, column);
  if (!v || (*v != 0 && *v != 1)) return std::unexpected(column_reason(column));
  return *v == 1;
}

// The columns are read first and the state is built from them at the end, so a broken column gets
// its own reason and a broken rule between values gets the general one.
Reason check_workspace_session(const StoredRow& row) {
  auto session_id = require_text_column(row, "session_id");
  if (!session_id) return session_id.error();
  if (!parse_group_number(*session_id)) return "Invalid session identity";
  for (std::string_view column : {"is_closed", "network_paused", "bottom_panel", "chat_presented"})
    if (auto f = flag(row, column); !f) return f.error();
  // NULL passes, as a session need not have a tab position. An absent column also enters this
  // branch, where require_integer_column turns it into a failure.
  if (const StoredValue* v = find(row, "position"); !v || !std::holds_alternative<std::monostate>(*v)) {
    auto position = require_integer_column(row, "position");
    if (!position) return position.error();
    if (*position < 0) return "Invalid session position";
  }
  auto last_url = optional_text(row, "last_url", column_reason("last_url"));
  if (!last_url) return last_url.error();

  // Integers are widened and reals must be finite; NULL leaves this empty. An absent column, text
  // or a blob is refused.
  std::optional<double> last_opened_at;
  const StoredValue* opened = find(row, "last_opened_at");
  if (!opened) return "Invalid last opened time";
  if (auto* i = std::get_if<std::int64_t>(opened))
    last_opened_at = static_cast<double>(*i);
  else if (auto* d = std::get_if<double>(opened)) {
    if (!std::isfinite(*d)) return "Invalid last opened time";
    last_opened_at = *d;
  } else if (!std::holds_alternative<std::monostate>(*opened))
    return "Invalid last opened time";

  auto usage_text = require_text_column(row, "usage_json");
  // A wrong column kind and unreadable JSON get the same reason, in place of the column's own.
  if (!usage_text) return "Invalid token usage";
  auto usage = parse_workspace_usage(*usage_text);
  if (!usage) return "Invalid token usage";

  auto next_sequence = require_integer_column(row, "next_sequence");
  if (!next_sequence) return next_sequence.error();
  // The upper bound is the largest 32-bit unsigned value, the same limit the loader applies. 0 and
  // 1 pass this test but fail the validation below, which wants at least 2.
  if (*next_sequence < 0 || *next_sequence > 4294967295LL) return "Invalid chat sequence";

  auto pages_text = require_text_column(row, "page_tabs_json");
  if (!pages_text) return "Invalid page tabs";
  auto pages = parse_workspace_pages(*pages_text);
  if (!pages) return "Invalid page tabs";

  auto user_agent = optional_text(row, "user_agent_override", "Invalid User-Agent override");
  if (!user_agent) return user_agent.error();
  // Here it need only be text; whether it names a known tool is decided by the validation.
  auto tool = require_text_column(row, "selected_tool");
  if (!tool) return tool.error();
  auto viewport = optional_text(row, "viewport_preset", "Invalid viewport preset");
  if (!viewport) return viewport.error();

  // Position and flags are not copied over: they were judged above, and the validation does not
  // read them.
  WorkspaceSessionState session;
  session.pages = std::move(*pages);
  session.selected_tool = std::string(*tool);
  session.viewport_preset = std::move(*viewport);
  session.user_agent_override = std::move(*user_agent);
  session.last_opened_at = last_opened_at;
  session.last_url = std::move(*last_url);
  session.chat.nextSequence = static_cast<std::uint64_t>(*next_sequence);
  session.chat.usage = std::move(*usage);
  WorkspaceState state;
  state.sessions.emplace(std::string(*session_id), std::move(session));
  // The validation's own message gives way to one general reason.
  if (!validate_workspace_state(state)) return "Invalid workspace session data";
  return std::nullopt;
}

// The two rules conversations and messages share.
Reason check_chat_identity(const StoredRow& row) {
  auto id = require_text_column(row, "id");
  if (!id || !is_uuid_text(*id)) return "Invalid chat identity";
  auto position = require_integer_column(row, "position");
  if (!position) return position.error();
  if (*position < 0) return "Invalid chat position";
  return std::nullopt;
}

// The two JSON columns are parsed when they hold text, so a NULL in either passes.
Reason check_conversation(const StoredRow& row) {
  if (auto r = check_chat_identity(row)) return r;
  if (const StoredValue* v = find(row, "mention_draft_json"); v && std::holds_alternative<std::string>(*v))
    if (!kit::json::from_text<kit::json::Value>(std::get<std::string>(*v))) return "Invalid chat reference draft";
  auto session_id = require_text_column(row, "session_id");
  if (!session_id || !normalize_group_id(*session_id)) return "Invalid parent session";
  // Tests that the text can be read as a configuration, not that it is usable: the loader keeps an
  // unusable one as well.
  if (const StoredValue* v = find(row, "chat_configuration_json"); v && std::holds_alternative<std::string>(*v))
    if (!parse_workspace_chat_configuration(std::get<std::string>(*v))) return "Invalid chat configuration";
  return std::nullopt;
}

Reason check_message(const StoredRow& row) {
  if (auto r = check_chat_identity(row)) return r;
  auto conversation_id = require_text_column(row, "conversation_id");
  if (!conversation_id || !is_uuid_text(*conversation_id)) return "Invalid parent conversation";
  // Only what the workspace check reads of a message is kept: its content
  // may be large and is judged only as text.
  WorkspaceMessageState message;
  // As with a session's position, NULL means none, and an absent column goes on to fail as a text
  // column.
  if (const StoredValue* v = find(row, "completed_work_json"); !v || !std::holds_alternative<std::monostate>(*v)) {
    auto text = require_text_column(row, "completed_work_json");
    if (!text) return text.error();
    auto work = parse_workspace_completed_work(*text);
    if (!work) return "Invalid completed work";
    message.completedWork = completed_work_state(*work);
  }
  auto id = require_text_column(row, "id");
  if (!id) return id.error();
  auto role = require_text_column(row, "role");
  if (!role) return role.error();
  // Confirms the kind and drops the value, which is a view, so a large text is not copied.
  if (auto content = require_text_column(row, "content"); !content) return content.error();
  message.id = std::string(*id);
  message.role = std::string(*role);
  const StoredValue* decision = find(row, "decision_json");
  // Text has to parse and NULL means no decision; an absent column or another kind is refused.
  if (!decision) return "Invalid chat decision";
  if (auto* text = std::get_if<std::string>(decision)) {
    auto read = parse_workspace_decision(*text);
    if (!read) return "Invalid chat decision";
    message.decision = *read;
  } else if (!std::holds_alternative<std::monostate>(*decision))
    return "Invalid chat decision";

  // The message alone in an otherwise empty workspace, under its
  // conversation (whose id is a UUID, checked above).
  if (!validate_workspace_message(message)) return "Invalid chat message data";
  return std::nullopt;
}

// Reads the JSON columns and runs the rules on them before it looks at id and revision, so a row
// with faults in both reports the JSON one.
Reason check_workspace(const StoredRow& row) {
  auto chat_text = require_text_column(row, "global_chat_json");
  if (!chat_text) return "Invalid global chat data";
  auto chat = parse_workspace_global_chat(*chat_text);
  if (!chat) return "Invalid global chat data";
  auto projects_text = require_text_column(row, "projects_json");
  if (!projects_text) return "Invalid project data";
  auto projects = parse_workspace_projects(*projects_text);
  if (!projects) return "Invalid project data";
  // The global chat and the projects go into one state, so conversation and message ids are also
  // compared between them.
  WorkspaceState state;
  state.global_chat = chat_state(*chat);
  for (auto& p : projects->projects) state.projects.push_back(project_state(std::move(p)));
  state.selectedProjectID = std::move(projects->selectedProjectID);
  if (!validate_workspace_state(state)) return "Invalid global chat data";
  auto id = require_integer_column(row, "id");
  if (!id) return id.error();
  auto revision = require_integer_column(row, "revision");
  if (!revision) return revision.error();
  // The id must be 1, the row the loader asks for. The highest revision allowed is one below the
  // 64-bit signed maximum, so adding 1 to an accepted revision cannot overflow.
  if (*id != 1 || *revision < 1 || *revision > 9223372036854775806LL) return "Invalid workspace identity or revision";
  return std::nullopt;
}

}  // namespace

// The view points into the row's own string and is valid while the row lives unchanged.
std::expected<std::string_view, std::string> require_text_column(const StoredRow& row, std::string_view column) {
  const StoredValue* v = find(row, column);
  if (auto* s = v ? std::get_if<std::string>(v) : nullptr) return std::string_view(*s);
  return std::unexpected(column_reason(column));
}

// Takes a stored integer and converts nothing: a real 1.0 or the text "1" is refused.
std::expected<std::int64_t, std::string> require_integer_column(const StoredRow& row, std::string_view column) {
  const StoredValue* v = find(row, column);
  if (auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) return *i;
  return std::unexpected(column_reason(column));
}

// A table name outside these four is itself a failure, so a misspelt name cannot pass as an
// acceptable row.
std::optional<std::string> check_workspace_row(const StoredRow& row, std::string_view table) {
  if (table == "workspace_sessions") return check_workspace_session(row);
  if (table == "chat_conversations") return check_conversation(row);
  if (table == "chat_messages") return check_message(row);
  if (table == "workspace") return check_workspace(row);
  return "Unknown workspace table";
}

}  // namespace ilvo::models::workspace
