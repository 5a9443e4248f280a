/*
 * Checks how the project list inside a restored state is brought in line with the project tables.
 * Each test fills the tables, puts projects as read from JSON into a WorkspaceState, and calls
 * reconcile_workspace_projects, which changes that state in place. The tables decide which
 * projects exist, their names, models and groups; the JSON contributes the chat and the session
 * order, the latter filtered by the sessions still open.
 */
#include "ilvo/models/workspace/projects.h"

#include <gtest/gtest.h>

#include "agent_db_support.h"

namespace ilvo::models::workspace {
namespace {

using namespace ilvo::models::agent::testing;

// Two stored projects besides the default: "z" owns Group1 (sessions 4 and
// 12 open, 30 archived), "a" owns Group2 whose only session is archived.
kit::sqlite::Connection projects_database() {
  // A browser_sessions row points to its group by the numeric profile id, so group_id 1 means
  // Group1. Its own number becomes the text id used in the state: row 12 is "Session12".
  auto db = new_database();
  exec(db, R"sql(
INSERT INTO projects(id, name, model_json) VALUES ('z', 'Zeta', '{"model_id":"m","effort":"high"}'), ('a', 'Alpha', NULL);
INSERT INTO browser_profiles(id, session_id, name, session_profile_name, created_at, project_id) VALUES (1, 'Group1', 'A', 'W', 1, 'z'), (2, 'Group2', 'B', 'W', 1, 'a');
INSERT INTO browser_sessions(id, group_id, created_at) VALUES (12, 1, 1), (4, 1, 1), (30, 1, 1), (5, 2, 1);
INSERT INTO archived_sessions(session_id, archived_at) VALUES (30, 1), (5, 1);
)sql");
  return db;
}

// Makes a project as the JSON would have given it. Group9 exists in no table, so finding it
// afterwards would show that groups were taken from the JSON.
WorkspaceProjectState json_project(std::string id, std::string name, std::vector<std::string> order) {
  WorkspaceProjectState p;
  p.project.id = std::move(id);
  p.project.name = std::move(name);
  p.project.groupIDs = {"Group9"};
  p.project.chat.isGlobal = true;  // marks a chat that came from the JSON
  p.project.sessionOrder = std::move(order);
  return p;
}

TEST(WorkspaceProjectsRebuild, TableDecidesTheList) {
  auto db = projects_database();
  WorkspaceState state;
  state.projects.push_back(json_project("gone", "Gone", {}));
  state.projects.push_back(json_project("z", "Old name", {"Session12", "session4", "Session30", "Session12"}));
  state.projects.push_back(json_project("z", "Later wins", {"Session4"}));
  state.selectedProjectID = "gone";

  // Of the three JSON entries, "gone" has no table row and is dropped, and the two for "z" become
  // one. The default project is put first, followed by "a" and "z".
  ASSERT_TRUE(reconcile_workspace_projects(db, state));
  ASSERT_EQ(state.projects.size(), 3u);
  const auto& def = state.projects[0].project;
  EXPECT_EQ(def.id, "ProjectDefault");
  EXPECT_EQ(def.name, "Default Project");
  EXPECT_TRUE(def.sessionOrder.empty());
  EXPECT_EQ(def.chat, WorkspaceGlobalChat{});
  EXPECT_EQ(state.projects[0].chat.nextSequence, 2u);

  const auto& alpha = state.projects[1].project;
  EXPECT_EQ(alpha.id, "a");
  EXPECT_TRUE(alpha.groupIDs.empty());  // its only session is archived
  EXPECT_FALSE(alpha.model);

  const auto& zeta = state.projects[2].project;
  EXPECT_EQ(zeta.name, "Zeta");
  // The stored model has no speed, so "standard" is filled in.
  EXPECT_EQ(zeta.model, (WorkspaceProjectModel{"m", "high", "standard"}));
  EXPECT_EQ(zeta.groupIDs, std::vector<std::string>{"Group1"});
  EXPECT_EQ(zeta.sessionOrder, std::vector<std::string>{"Session4"});  // the later duplicate was indexed
  EXPECT_TRUE(zeta.chat.isGlobal);
  // The selected project "gone" no longer exists, so the selection falls back to the default.
  EXPECT_EQ(state.selectedProjectID, "ProjectDefault");
}

TEST(WorkspaceProjectsRebuild, SessionOrderFilterAndSelection) {
  auto db = projects_database();
  WorkspaceState state;
  // Session4 is open but listed only as "session4", which does not match. It is dropped and not
  // added back, so the order can lack an open session.
  state.projects.push_back(json_project("z", "Z", {"Session12", "session4", "Session30", "Session12"}));
  state.selectedProjectID = "z";
  ASSERT_TRUE(reconcile_workspace_projects(db, state));
  // Byte comparison: the other-case entry and the archived session go, duplicates that pass stay.
  EXPECT_EQ(state.projects[2].project.sessionOrder, (std::vector<std::string>{"Session12", "Session12"}));
  EXPECT_EQ(state.selectedProjectID, "z");
}

TEST(WorkspaceProjectsRebuild, StoredModelErrors) {
  struct Case {
    const char* model_json;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"null", "invalid type: null, expected struct WorkspaceProjectModel"},
           {R"({"model_id":"m","x":1})", "unknown field `x`, expected one of `model_id`, `effort`, `speed`"},
       }) {
    auto db = projects_database();
    // This binds the JSON text null, which is an error; an SQL NULL, as "a" has at first, means no
    // model.
    auto r = db.execute("UPDATE projects SET model_json=?1 WHERE id='a'", std::string(c.model_json));
    ASSERT_TRUE(r);
    // The state is empty, so the error can come only from the table.
    WorkspaceState state;
    auto rebuilt = reconcile_workspace_projects(db, state);
    ASSERT_FALSE(rebuilt) << c.model_json;
    EXPECT_EQ(rebuilt.error().render_for_stderr(), c.expected);
  }
}

}  // namespace
}  // namespace ilvo::models::workspace
