/*
 * Fills in-memory rows with SQL and checks what loading makes of them: the revision rule, the
 * restored sessions and chats, and which error is reported first. The tests share two SQL scripts,
 * one for the workspace and its sessions and one for the chats; the chat script updates rows of
 * the session script, so it has to run second. restore_workspace is used where the resulting state
 * matters, load_workspace where just success or the message does. Error cases start from the valid
 * rows and change them by SQL, so the error comes from that change.
 */
#include "ilvo/models/workspace/loading.h"

#include <gtest/gtest.h>

#include "agent_db_support.h"

namespace ilvo::models::workspace {
namespace {

using namespace ilvo::models::agent::testing;

// Group1 is the open, selected tab. Group2 sits at the edges of what is accepted: no position, an
// is_closed of 2, empty page tabs, and 4294967295 as next_sequence, the largest value a u32 holds.
constexpr const char* kSession = R"sql(
INSERT INTO workspace(id, revision, selected_session_id) VALUES (1, 3, 'Group1');
INSERT INTO workspace_sessions(session_id, position, is_closed, network_paused, bottom_panel, chat_presented,
  selected_tool, usage_json, next_sequence, page_tabs_json)
VALUES ('Group1', 0, 0, 0, 0, 1, 'logs', '{"m":{"reportedModelCalls":2}}', 2,
        '{"pageTabs":[{"id":"Session1","url":"https://example.com/"}],"selectedPageTabID":"Session1"}'),
       ('Group2', NULL, 2, 0, 0, 1, 'info', '{}', 4294967295, '{}');
)sql";

// Two conversations of Group1 (stored under other letter case), the second
// one with two messages; an orphan conversation of no workspace session.
constexpr const char* kChats = R"sql(
UPDATE workspace SET global_chat_json='{"chats":{"conversations":[{"id":"4f1c3a8e-2b6d-4e9a-8c7f-1d2e3f4a5b6c"}],
  "selectedConversationID":"4f1c3a8e-2b6d-4e9a-8c7f-1d2e3f4a5b6c","nextSequence":3},"isGlobal":true}';
UPDATE workspace_sessions SET selected_conversation_id='c2a0e6a4-51f4-4d8e-9a0c-2f1e3d4c5b6a' WHERE session_id='Group1';
INSERT INTO chat_conversations(id, session_id, position, title, draft, scroll_message_id, chat_configuration_json,
  mention_draft_json) VALUES
  ('c2a0e6a4-51f4-4d8e-9a0c-2f1e3d4c5b6a', 'GROUP1', 1, 'Second', '', NULL,
   '{"model":{"id":"","provider":"p","modelID":"m"}}', '["@tab"]'),
  ('0a0e6a45-1f44-4d8e-9a0c-2f1e3d4c5b6a', 'group1', 0, 'First', 'draft', NULL, NULL, NULL),
  ('99999999-1f44-4d8e-9a0c-2f1e3d4c5b6a', 'Group7', 0, 'Orphan', '', NULL, 'not json', NULL);
INSERT INTO chat_messages(id, conversation_id, position, role, content, completed_work_json, decision_json,
  reference_context) VALUES
  ('d4a1b2c3-0000-4000-8000-000000000002', 'c2a0e6a4-51f4-4d8e-9a0c-2f1e3d4c5b6a', 2, 'assistant', 'done',
   '{"elapsedTime":1.5,"activities":[{"status":"running"}]}', '{"status":"done","confidence":1}', 'ref'),
  ('d4a1b2c3-0000-4000-8000-000000000001', 'c2a0e6a4-51f4-4d8e-9a0c-2f1e3d4c5b6a', 1, 'user', 'go', NULL, NULL, NULL);
)sql";

// Gives "ok" or the rendered error, so that one string comparison checks either result.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().render_for_stderr(); }

TEST(WorkspaceLoading, EmptyAndMissingMetadata) {
  auto db = new_database();
  // With no metadata row the revision reads as 0 instead of failing.
  EXPECT_EQ(read_workspace_revision(db).value(), 0);
  // No metadata and no sessions counts as an empty workspace. The loop below shows the other side:
  // once a session row exists, a revision of 0 or below is an error.
  EXPECT_EQ(outcome(load_workspace(db)), "ok");
  for (const char* revision : {"0", "-4"}) {
    // Each revision gets its own database, since both inserts use the row id 1.
    auto with_rows = new_database();
    exec(with_rows, std::string("INSERT INTO workspace(id, revision) VALUES (1, ") + revision + ");" + R"sql(
INSERT INTO workspace_sessions(session_id, position, is_closed, network_paused, bottom_panel, chat_presented,
  selected_tool, usage_json, next_sequence) VALUES ('Group1', 0, 0, 0, 0, 1, 'logs', '{}', 2);)sql");
    EXPECT_EQ(outcome(load_workspace(with_rows)),
              "Could not persist or restore workspace: Workspace metadata is missing");
  }
}

TEST(WorkspaceLoading, RestoresSessionsInTabOrder) {
  auto db = new_database();
  exec(db, kSession);
  auto state = restore_workspace(db);
  ASSERT_TRUE(state) << state.error().render_for_stderr();
  EXPECT_EQ(state->tab_order, std::vector<std::string>{"Group1"});  // Group2 has no position
  ASSERT_EQ(state->sessions.size(), 2u);
  // The stored JSON names this count reportedModelCalls; with no modelCalls beside it, the 2 is
  // taken over as modelCalls.
  EXPECT_EQ(state->sessions.at("Group1").chat.usage.at("m").modelCalls, 2u);
  // The u32 maximum must survive unchanged; one more is refused in FirstFailureIsReported.
  EXPECT_EQ(state->sessions.at("Group2").chat.nextSequence, 4294967295u);
  // The session script stores no selected project, so the default project is the selection.
  EXPECT_EQ(state->selectedProjectID, "ProjectDefault");
  EXPECT_EQ(outcome(load_workspace(db)), "ok");
}

TEST(WorkspaceLoading, RestoresChatsAndClosedSessions) {
  auto db = new_database();
  exec(db, kSession);
  exec(db, kChats);
  auto state = restore_workspace(db);
  ASSERT_TRUE(state) << state.error().render_for_stderr();
  EXPECT_EQ(state->closed_sessions, std::vector<std::string>{"Group2"});  // is_closed 2 reads as true
  // The global chat comes from a JSON column, where the sequence is nested under "chats"; session
  // chats are put together from table rows.
  EXPECT_EQ(state->global_chat.nextSequence, 3u);
  EXPECT_EQ(state->global_chat.selectedConversationID, "4f1c3a8e-2b6d-4e9a-8c7f-1d2e3f4a5b6c");
  const auto& chat = state->sessions.at("Group1").chat;
  EXPECT_EQ(chat.selectedConversationID, "c2a0e6a4-51f4-4d8e-9a0c-2f1e3d4c5b6a");
  // The conversations are stored under "GROUP1" and "group1", so they reach Group1 only if the
  // session id is matched without regard to letter case.
  ASSERT_EQ(chat.conversations.size(), 2u);
  // "First" is inserted after "Second" but has position 0, so order follows the position column
  // and not insertion. The messages below are stored in reverse for the same reason.
  EXPECT_EQ(chat.conversations[0].id, "0a0e6a45-1f44-4d8e-9a0c-2f1e3d4c5b6a");
  const auto& messages = chat.conversations[1].messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[1].decision->status, WorkspaceDecisionStatus::done);
  EXPECT_EQ(messages[1].completedWork->activities.at(0).status, "running");
  EXPECT_TRUE(state->sessions.at("Group2").chat.conversations.empty());
  // The orphan conversation of Group7 has "not json" as its configuration, and loading still
  // succeeds: a conversation without a workspace session does not make the load fail.
  EXPECT_EQ(outcome(load_workspace(db)), "ok");
}

TEST(WorkspaceLoading, ChatMessageRowKeepsEverythingAndReadsTheDecisionFirst) {
  auto db = new_database();
  exec(db, kSession);
  exec(db, kChats);
  // Descending position puts the assistant message, position 2, in the first row; it is the one
  // with completed work, a decision and a reference context.
  auto stmt = db.prepare(
      "SELECT id, role, content, completed_work_json, decision_json, reference_context FROM chat_messages "
      "ORDER BY position DESC");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  auto message = read_chat_message_row(*stmt);
  ASSERT_TRUE(message) << message.error().render_for_stderr();
  EXPECT_EQ(message->content, "done");
  EXPECT_EQ(message->referenceContext, "ref");
  EXPECT_EQ(message->completedWork->elapsedTime, 1.5);
  EXPECT_EQ(message->decision->confidence, 1.0);

  // Both JSON columns are changed, and the message that must come back is the decision's. Column 4
  // is the closing quote of the x in ["x"].
  exec(db, "UPDATE chat_messages SET completed_work_json='[1]', decision_json='[\"x\"]'");
  // The reset makes the next step run the query from its first row again, now with the updated
  // values.
  ASSERT_TRUE(stmt->reset());
  ASSERT_TRUE(stmt->step().value());
  auto failed = read_chat_message_row(*stmt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render_for_stderr(),
            "Could not persist or restore workspace: unknown variant `x`, expected one of `done`, `uncertain`, "
            "`blocked`, `stalled`, `limit` at line 1 column 4");
}

TEST(WorkspaceLoading, FirstFailureIsReported) {
  struct Case {
    const char* change;
    std::string expected;  // start of the message
  };
  // Integers are tried just outside the u32 range: 4294967296 is the maximum plus one, and -1 lies
  // below zero. The blobs x'7b7d' and x'41' hold the bytes of "{}" and "A", so those cases fail
  // for the column type and not for the content. Where two columns are broken at once, the
  // expected message fixes the order of reading, as with the global chat before the projects.
  // Columns count from 1: in {"pageTabs":null} the null ends at column 16.
  for (const auto& c : std::vector<Case>{
           {"UPDATE workspace_sessions SET is_closed='x' WHERE session_id='Group1'",
            "Could not persist or restore workspace: "},
           {"UPDATE workspace_sessions SET next_sequence=4294967296 WHERE session_id='Group2'",
            "Could not persist or restore workspace: next_sequence is out of range"},
           {"UPDATE workspace_sessions SET next_sequence=-1 WHERE session_id='Group2'",
            "Could not persist or restore workspace: next_sequence is out of range"},
           {"UPDATE workspace_sessions SET page_tabs_json='{\"pageTabs\":null}' WHERE session_id='Group2'",
            "Could not persist or restore workspace: invalid type: null, expected a sequence at line 1 column 16"},
           {"UPDATE workspace SET projects_json='[[[]]]'",
            "Could not persist or restore workspace: invalid length 0, expected struct WorkspaceProject"},
           {"UPDATE workspace_sessions SET selected_tool='Logs' WHERE session_id='Group1'",
            "Unknown workspace bottom tool"},
           {"UPDATE workspace SET selected_session_id='Group2'", "Selected workspace session must be an open tab"},
           {"UPDATE workspace SET global_chat_json='{\"usage\":[]}', projects_json='[1]'",
            "Could not persist or restore workspace: invalid type: sequence, expected a map at line 1 column 9"},
           {"UPDATE workspace SET global_chat_json=x'7b7d'", "Could not persist or restore workspace: "},
           // A message's error comes before the unreadable configuration of its conversation.
           {"UPDATE chat_messages SET completed_work_json='[[' WHERE position=1; UPDATE chat_conversations SET "
            "chat_configuration_json='{' WHERE title='Second'",
            "Could not persist or restore workspace: EOF while parsing a list at line 1 column 2"},
           {"UPDATE chat_messages SET role=x'41' WHERE position=1", "Could not persist or restore workspace: "},
           {"UPDATE chat_conversations SET chat_configuration_json='{\"effort\":1}' WHERE title='Second'",
            "Could not persist or restore workspace: invalid type: integer `1`, expected a string at line 1 column 11"},
           {"UPDATE chat_conversations SET mention_draft_json='[' WHERE title='Second'",
            "Could not persist or restore workspace: EOF while parsing a list at line 1 column 1"},
           {"UPDATE chat_conversations SET title=x'41' WHERE title='First'",
            "Could not persist or restore workspace: "},
           {"UPDATE chat_messages SET completed_work_json='{\"activities\":[{\"status\":\"pending\"}]}'",
            "Invalid completed chat work"},
           {"UPDATE workspace SET global_chat_json='{\"chats\":{\"nextSequence\":1}}'", "Invalid next chat sequence"},
           {"UPDATE workspace_sessions SET selected_conversation_id='nope' WHERE session_id='Group1'",
            "Selected conversation must belong to its session"},
       }) {
    auto db = new_database();
    exec(db, kSession);
    exec(db, kChats);
    // The change runs last because its UPDATE statements need the rows of both scripts to be
    // there.
    exec(db, c.change);
    std::string got = outcome(load_workspace(db));
    // Only the start is compared, so an expected text that ends after the prefix accepts any
    // storage or parse error, but never "ok".
    EXPECT_TRUE(got.starts_with(c.expected)) << c.change << "\n  got: " << got;
  }
}

}  // namespace
}  // namespace ilvo::models::workspace
