#include "ilvo/models/workspace/loading.h"

#include <gtest/gtest.h>

#include "agent_db_support.h"

namespace ilvo::models::workspace {
namespace {

using namespace ilvo::models::agent::testing;

constexpr const char* kSession = R"sql(
INSERT INTO workspace(id, revision, selected_session_id) VALUES (1, 3, 'Group1');
INSERT INTO workspace_sessions(session_id, position, is_closed, network_paused, bottom_panel, chat_presented,
  selected_tool, usage_json, next_sequence, page_tabs_json)
VALUES ('Group1', 0, 0, 0, 0, 1, 'logs', '{"m":{"reportedModelCalls":2}}', 2,
        '{"pageTabs":[{"id":"Session1","url":"https://example.com/"}],"selectedPageTabID":"Session1"}'),
       ('Group2', NULL, 2, 0, 0, 1, 'info', '{}', 4294967295, '{}');
)sql";

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().render_for_stderr(); }

TEST(WorkspaceLoading, EmptyAndMissingMetadata) {
  auto db = new_database();
  EXPECT_EQ(read_workspace_revision(db).value(), 0);
  EXPECT_EQ(outcome(load_workspace(db)), "ok");
  for (const char* revision : {"0", "-4"}) {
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
  EXPECT_EQ(state->sessions.at("Group1").chat.usage.at("m").modelCalls, 2u);
  EXPECT_EQ(state->sessions.at("Group2").chat.nextSequence, 4294967295u);
  EXPECT_EQ(state->selectedProjectID, "ProjectDefault");
  EXPECT_EQ(outcome(load_workspace(db)), "ok");
}

TEST(WorkspaceLoading, FirstFailureIsReported) {
  struct Case {
    const char* change;
    std::string expected;  // start of the message
  };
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
       }) {
    auto db = new_database();
    exec(db, kSession);
    exec(db, c.change);
    std::string got = outcome(load_workspace(db));
    EXPECT_TRUE(got.starts_with(c.expected)) << c.change << "\n  got: " << got;
  }
}

}  // namespace
}  // namespace ilvo::models::workspace
