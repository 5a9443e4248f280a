/*
 * Feeds check_workspace_row complete stored rows for four tables and compares its answer with an
 * expected reason. Four builders produce rows that pass. Each case picks a builder, changes or
 * erases at most two columns, and states the exact message wanted, or nullopt when the row must
 * still be accepted. The closing loop makes a new row for each case, so no change leaks into the
 * next. The cases also pin down how NULL, a missing column and a wrong stored type differ, and
 * which column is reported when two are bad.
 */
#include "ilvo/models/workspace/row_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ilvo::models::workspace {
namespace {

// Serves both as the id of the conversation row and as the conversation_id of the message row. It
// has to be UUID text: the short ids "c1" and "x" are refused in those two places.
constexpr const char* kConversation = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kMessage = "9b2d1c3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e";

// The NULL columns here are ones that may be NULL; selected_tool may not, and a case below shows
// it refused. next_sequence starts at 2 because 1 is already refused as "Invalid workspace session
// data".
StoredRow session_row() {
  // The explicit std::int64_t and std::string choose the stored type, which is part of what is
  // checked: is_closed as the text "0" fails although the integer 0 passes. std::monostate stands
  // for a column that is present and NULL, which is not the same as a missing one.
  return {{"session_id", std::string("Group1")},
          {"is_closed", std::int64_t{0}},
          {"network_paused", std::int64_t{0}},
          {"bottom_panel", std::int64_t{1}},
          {"chat_presented", std::int64_t{1}},
          {"position", std::int64_t{0}},
          {"last_url", std::monostate{}},
          {"last_opened_at", std::monostate{}},
          {"usage_json", std::string("{}")},
          {"next_sequence", std::int64_t{2}},
          {"page_tabs_json", std::string(R"({"pageTabs":[{"id":"Session1"}],"selectedPageTabID":"Session1"})")},
          {"user_agent_override", std::monostate{}},
          {"selected_tool", std::string("logs")},
          {"viewport_preset", std::monostate{}}};
}

// session_id has to name a group, so "Session1" in its place gives "Invalid parent session". The
// two JSON columns may be NULL. When they hold text it must be readable, while a blob with the
// same broken content "{" is let through.
StoredRow conversation_row() {
  return {{"id", std::string(kConversation)},
          {"position", std::int64_t{0}},
          {"session_id", std::string("Group1")},
          {"mention_draft_json", std::monostate{}},
          {"chat_configuration_json", std::monostate{}}};
}

// The decision is judged in two stages, and this row passes both. "Done" with a capital cannot be
// read and gives "Invalid chat decision"; a confidence of 2 can be read but is out of range and
// gives "Invalid chat message data".
StoredRow message_row() {
  return {{"id", std::string(kMessage)},
          {"position", std::int64_t{0}},
          {"conversation_id", std::string(kConversation)},
          {"completed_work_json", std::monostate{}},
          {"role", std::string("assistant")},
          {"content", std::string("hi")},
          {"decision_json", std::string(R"({"status":"done","confidence":0.5})")}};
}

// The id must stay 1, since 2 is refused. The revision is refused at 0 and at the largest 64-bit
// integer, so 1 lies inside the range. An empty object is enough for both JSON columns, but NULL
// is not accepted for global_chat_json.
StoredRow workspace_row() {
  return {{"id", std::int64_t{1}},
          {"revision", std::int64_t{1}},
          {"global_chat_json", std::string("{}")},
          {"projects_json", std::string("{}")},
          {"selected_session_id", std::monostate{}}};
}

// One row of the table below: which good row to start from, what to spoil in it, and the answer
// wanted.
struct Case {
  const char* what;
  // Matched with regard to case: "Workspace" is answered with "Unknown workspace table" even
  // though the row itself is good.
  std::string table;
  // A function rather than a finished row, so that a case gets its own copy to change.
  std::function<StoredRow()> make;
  // Works on the row in place, which lets a case remove a column with erase as well as overwrite
  // it.
  std::function<void(StoredRow&)> mutate;
  // nullopt means the row is accepted; otherwise the whole message must match, not just a part of
  // it.
  std::optional<std::string> expected;
};

// One column can have several messages, depending on how far its value gets. A missing position
// gives "Invalid position", -1 gives "Invalid session position", and NULL passes.
TEST(WorkspaceRowCheck, EachReason) {
  // Leaves the row as built, so the good rows go through the same loop as the spoiled ones.
  const auto none = [](StoredRow&) {};
  // Limits are tested on both sides. next_sequence accepts 4294967295, the largest unsigned 32-bit
  // value, and refuses 4294967296 as "Invalid chat sequence". The value 1 fits that range but
  // fails a later rule, hence its different message.
  const std::vector<Case> cases{
      {"good session", "workspace_sessions", session_row, none, std::nullopt},
      {"lower-case prefix", "workspace_sessions", session_row, [](auto& r) { r["session_id"] = std::string("group1"); },
       std::nullopt},
      {"session without number", "workspace_sessions", session_row,
       [](auto& r) { r["session_id"] = std::string("Group"); }, "Invalid session identity"},
      {"session id as integer", "workspace_sessions", session_row, [](auto& r) { r["session_id"] = std::int64_t{1}; },
       "Invalid session_id"},
      {"is_closed 2", "workspace_sessions", session_row, [](auto& r) { r["is_closed"] = std::int64_t{2}; },
       "Invalid is_closed"},
      {"is_closed -1", "workspace_sessions", session_row, [](auto& r) { r["is_closed"] = std::int64_t{-1}; },
       "Invalid is_closed"},
      {"is_closed text", "workspace_sessions", session_row, [](auto& r) { r["is_closed"] = std::string("0"); },
       "Invalid is_closed"},
      {"chat_presented absent", "workspace_sessions", session_row, [](auto& r) { r.erase("chat_presented"); },
       "Invalid chat_presented"},
      {"position NULL", "workspace_sessions", session_row, [](auto& r) { r["position"] = std::monostate{}; },
       std::nullopt},
      {"position -1", "workspace_sessions", session_row, [](auto& r) { r["position"] = std::int64_t{-1}; },
       "Invalid session position"},
      {"position absent", "workspace_sessions", session_row, [](auto& r) { r.erase("position"); }, "Invalid position"},
      {"last_url blob", "workspace_sessions", session_row, [](auto& r) { r["last_url"] = StoredBlob{"\xff"}; },
       "Invalid last_url"},
      {"last opened integer 0", "workspace_sessions", session_row,
       [](auto& r) { r["last_opened_at"] = std::int64_t{0}; }, std::nullopt},
      {"last opened infinity", "workspace_sessions", session_row,
       [](auto& r) { r["last_opened_at"] = std::numeric_limits<double>::infinity(); }, "Invalid last opened time"},
      {"last opened text", "workspace_sessions", session_row, [](auto& r) { r["last_opened_at"] = std::string("1"); },
       "Invalid last opened time"},
      {"usage unreadable", "workspace_sessions", session_row, [](auto& r) { r["usage_json"] = std::string("[]"); },
       "Invalid token usage"},
      {"next sequence max", "workspace_sessions", session_row,
       [](auto& r) { r["next_sequence"] = std::int64_t{4294967295}; }, std::nullopt},
      {"next sequence above", "workspace_sessions", session_row,
       [](auto& r) { r["next_sequence"] = std::int64_t{4294967296}; }, "Invalid chat sequence"},
      {"next sequence -1", "workspace_sessions", session_row, [](auto& r) { r["next_sequence"] = std::int64_t{-1}; },
       "Invalid chat sequence"},
      {"next sequence 1", "workspace_sessions", session_row, [](auto& r) { r["next_sequence"] = std::int64_t{1}; },
       "Invalid workspace session data"},
      {"page tabs unreadable", "workspace_sessions", session_row,
       [](auto& r) { r["page_tabs_json"] = std::string(R"({"pageTabs":null})"); }, "Invalid page tabs"},
      {"UA integer", "workspace_sessions", session_row, [](auto& r) { r["user_agent_override"] = std::int64_t{1}; },
       "Invalid User-Agent override"},
      {"tool NULL", "workspace_sessions", session_row, [](auto& r) { r["selected_tool"] = std::monostate{}; },
       "Invalid selected_tool"},
      {"tool Logs", "workspace_sessions", session_row, [](auto& r) { r["selected_tool"] = std::string("Logs"); },
       "Invalid workspace session data"},
      {"viewport absent", "workspace_sessions", session_row, [](auto& r) { r.erase("viewport_preset"); },
       "Invalid viewport preset"},

      {"good conversation", "chat_conversations", conversation_row, none, std::nullopt},
      {"conversation id not UUID", "chat_conversations", conversation_row, [](auto& r) { r["id"] = std::string("c1"); },
       "Invalid chat identity"},
      {"conversation position -1", "chat_conversations", conversation_row,
       [](auto& r) { r["position"] = std::int64_t{-1}; }, "Invalid chat position"},
      {"conversation position real", "chat_conversations", conversation_row, [](auto& r) { r["position"] = 0.0; },
       "Invalid position"},
      {"draft not JSON", "chat_conversations", conversation_row,
       [](auto& r) { r["mention_draft_json"] = std::string("{"); }, "Invalid chat reference draft"},
      {"draft blob passes", "chat_conversations", conversation_row,
       [](auto& r) { r["mention_draft_json"] = StoredBlob{"{"}; }, std::nullopt},
      {"parent session", "chat_conversations", conversation_row,
       [](auto& r) { r["session_id"] = std::string("Session1"); }, "Invalid parent session"},
      {"configuration unreadable", "chat_conversations", conversation_row,
       [](auto& r) { r["chat_configuration_json"] = std::string(R"({"model":{"source":"builtIn"}})"); },
       "Invalid chat configuration"},
      {"configuration unusable still passes", "chat_conversations", conversation_row,
       [](auto& r) { r["chat_configuration_json"] = std::string(R"({"model":{"id":""},"effort":"odd"})"); },
       std::nullopt},
      {"configuration blob passes", "chat_conversations", conversation_row,
       [](auto& r) { r["chat_configuration_json"] = StoredBlob{"{"}; }, std::nullopt},

      {"good message", "chat_messages", message_row, none, std::nullopt},
      {"parent conversation", "chat_messages", message_row, [](auto& r) { r["conversation_id"] = std::string("x"); },
       "Invalid parent conversation"},
      {"completed work integer", "chat_messages", message_row,
       [](auto& r) { r["completed_work_json"] = std::int64_t{1}; }, "Invalid completed_work_json"},
      {"completed work unreadable", "chat_messages", message_row,
       [](auto& r) { r["completed_work_json"] = std::string(R"({"elapsedTime":null})"); }, "Invalid completed work"},
      {"completed work before role", "chat_messages", message_row,
       [](auto& r) {
         // This is the JSON text null, not a NULL column. The column may be NULL, as in the good
         // row, but the text null is not readable as completed work.
         r["completed_work_json"] = std::string("null");
         // A second bad column in the same row. Expecting the completed work message fixes the
         // order: completed_work_json is read before role.
         r["role"] = std::monostate{};
       },
       "Invalid completed work"},
      {"completed work judged", "chat_messages", message_row,
       [](auto& r) { r["completed_work_json"] = std::string(R"({"activities":[{"status":"pending"}]})"); },
       "Invalid chat message data"},
      {"completed work sound", "chat_messages", message_row,
       [](auto& r) { r["completed_work_json"] = std::string(R"({"activities":[{}],"elapsedTime":0})"); }, std::nullopt},
      {"content NULL", "chat_messages", message_row, [](auto& r) { r["content"] = std::monostate{}; },
       "Invalid content"},
      {"decision absent", "chat_messages", message_row, [](auto& r) { r.erase("decision_json"); },
       "Invalid chat decision"},
      {"decision unreadable", "chat_messages", message_row,
       [](auto& r) { r["decision_json"] = std::string(R"({"status":"Done"})"); }, "Invalid chat decision"},
      {"decision NULL", "chat_messages", message_row, [](auto& r) { r["decision_json"] = std::monostate{}; },
       std::nullopt},
      {"confidence 2", "chat_messages", message_row,
       [](auto& r) { r["decision_json"] = std::string(R"({"confidence":2})"); }, "Invalid chat message data"},
      {"role system", "chat_messages", message_row, [](auto& r) { r["role"] = std::string("system"); },
       "Invalid chat message data"},

      {"good workspace", "workspace", workspace_row, none, std::nullopt},
      {"global chat NULL", "workspace", workspace_row, [](auto& r) { r["global_chat_json"] = std::monostate{}; },
       "Invalid global chat data"},
      {"global chat unreadable", "workspace", workspace_row,
       [](auto& r) { r["global_chat_json"] = std::string(R"({"chats":{"nextSequence":-1}})"); },
       "Invalid global chat data"},
      {"global chat judged", "workspace", workspace_row,
       [](auto& r) { r["global_chat_json"] = std::string(R"({"chats":{"nextSequence":1}})"); },
       "Invalid global chat data"},
      {"project chat judged", "workspace", workspace_row,
       [](auto& r) {
         // The project can be read, so this is not "Invalid project data". What fails is the
         // conversation id "x", which is no UUID, and a fault found while judging the content is
         // reported as global chat data even when it sits in a project's chat.
         r["projects_json"] =
             std::string(R"({"projects":[["P","a",null,[],{"chats":{"conversations":[{"id":"x"}]}}]]})");
       },
       "Invalid global chat data"},
      {"global chat read before projects", "workspace", workspace_row,
       [](auto& r) {
         // Both JSON columns are made unreadable. The global chat message has to win, which shows
         // that global_chat_json is read before projects_json; the next case shows the message
         // unreadable projects get by themselves.
         r["global_chat_json"] = std::string("[1]");
         r["projects_json"] = std::string("[1]");
       },
       "Invalid global chat data"},
      {"projects unreadable", "workspace", workspace_row,
       [](auto& r) { r["projects_json"] = std::string(R"({"projects":[{}]})"); }, "Invalid project data"},
      {"projects with one id twice", "workspace", workspace_row,
       [](auto& r) { r["projects_json"] = std::string(R"({"projects":[["P","a",null,[],{}],["P","b",null,[],{}]]})"); },
       "Invalid global chat data"},
      {"revision 0", "workspace", workspace_row, [](auto& r) { r["revision"] = std::int64_t{0}; },
       "Invalid workspace identity or revision"},
      {"revision max", "workspace", workspace_row,
       [](auto& r) { r["revision"] = std::numeric_limits<std::int64_t>::max(); },
       "Invalid workspace identity or revision"},
      {"id 2", "workspace", workspace_row, [](auto& r) { r["id"] = std::int64_t{2}; },
       "Invalid workspace identity or revision"},
      {"revision text", "workspace", workspace_row, [](auto& r) { r["revision"] = std::string("1"); },
       "Invalid revision"},
      {"capital table name", "Workspace", workspace_row, none, "Unknown workspace table"},
  };
  for (const auto& c : cases) {
    // The good row is built first and spoiled afterwards, so the difference from an accepted row
    // is just what the case changes.
    StoredRow row = c.make();
    c.mutate(row);
    // Two optionals are compared, so a good row that is refused fails as surely as a bad row that
    // is accepted. EXPECT lets the remaining cases run, and the label tells which one failed.
    EXPECT_EQ(check_workspace_row(row, c.table), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace ilvo::models::workspace
