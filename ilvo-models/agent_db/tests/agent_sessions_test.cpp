// Saved page tabs turned into browser sessions, and the small column steps
// of the column pass.
#include <gtest/gtest.h>

#include "agent_db_support.h"
#include "ilvo/models/agent/sessions.h"
#include "outcome.h"

namespace ilvo::models::agent {
namespace {

using namespace testing;
using ilvo::models::testing::outcome;

// The tabs are bound as given and not checked, which lets the failure test store truncated JSON.
// Without last_url the column is left NULL.
void add_workspace_session(kit::sqlite::Connection& db, const std::string& id, const std::string& tabs,
                           const std::optional<std::string>& last_url = std::nullopt) {
  auto r = db.execute(
      "INSERT INTO workspace_sessions(session_id, is_closed, network_paused, bottom_panel, chat_presented, "
      "selected_tool, usage_json, next_sequence, page_tabs_json, last_url) VALUES (?1, 0, 0, 0, 0, 'chat', '{}', 0, "
      "?2, ?3)",
      id, tabs, last_url);
  // A fatal failure only leaves this helper; the calling test carries on after it.
  ASSERT_TRUE(r) << r.error().message;
}

TEST(AgentTabSessions, SavedTabsBecomeSessions) {
  struct Case {
    const char* name;
    std::optional<std::string> tabs;  // none: the group has no workspace row
    std::string sessions;             // id|group rows after the migration
    std::string page_tabs;            // the rewritten saved tabs
  };
  // Tabs come out with the ID "Session" plus their session number; sessionNumber and unknown keys
  // such as "x" are dropped, and the selection is translated along, so "b" becomes "Session3". A
  // selection that matches no tab becomes null. If pageTabs is no list, a single tab is made from
  // last_url, whereas a null tab gets an ID but no URL. A group without a workspace row still
  // receives one session.
  const Case cases[] = {
      {"numbers are kept",
       R"({"pageTabs":[{"id":"a","sessionNumber":7,"url":"u"},{"id":"b","sessionNumber":3}],"selectedPageTabID":"b","x":1})",
       "3|1\n7|1", R"({"pageTabs":[{"id":"Session7","url":"u"},{"id":"Session3"}],"selectedPageTabID":"Session3"})"},
      {"numbers that are no positive integer",
       R"({"pageTabs":[{"sessionNumber":2.0},{"sessionNumber":0},{"sessionNumber":"5"},{"sessionNumber":-4}]})",
       // The counter still counts what CAST makes of them (2 and 5).
       "6|1\n7|1\n8|1\n9|1",
       R"({"pageTabs":[{"id":"Session6"},{"id":"Session7"},{"id":"Session8"},{"id":"Session9"}],"selectedPageTabID":"Session9"})"},
      {"a selection naming no tab", R"({"pageTabs":[{"id":"a"}],"selectedPageTabID":"zz"})", "1|1",
       R"({"pageTabs":[{"id":"Session1"}],"selectedPageTabID":null})"},
      {"no selection picks the last tab without id", R"({"pageTabs":[{"u":1},{"u":2}]})", "1|1\n2|1",
       R"({"pageTabs":[{"u":1,"id":"Session1"},{"u":2,"id":"Session2"}],"selectedPageTabID":"Session2"})"},
      {"pageTabs that is no list", R"({"pageTabs":"tabs"})", "1|1",
       R"({"pageTabs":[{"id":"Session1","url":"https://last.example/"}],"selectedPageTabID":null})"},
      {"a null tab", R"({"pageTabs":[null],"selectedPageTabID":"x"})", "1|1",
       R"({"pageTabs":[{"id":"Session1"}],"selectedPageTabID":null})"},
      {"no workspace row", std::nullopt, "1|1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = new_database();
    // The identifier is deliberately not of the "Group" form, so the migration has to replace it
    // with one made from the row ID, here Group1.
    add_group(db, 1, "old-identifier");
    if (c.tabs) add_workspace_session(db, "old-identifier", *c.tabs, "https://last.example/");
    ASSERT_EQ(outcome(migrate_tab_sessions(db)), "ok");
    EXPECT_EQ(rows(db, "SELECT id, group_id FROM browser_sessions ORDER BY id"), c.sessions);
    // In the case without a workspace row nothing is selected, which is the empty text expected
    // there.
    EXPECT_EQ(rows(db, "SELECT page_tabs_json FROM workspace_sessions"), c.page_tabs);
    EXPECT_EQ(rows(db, "SELECT session_id FROM browser_profiles"), "Group1");
  }
}

// A null tab is accepted above, but a string or a number in the list is an error, also after a
// valid tab. Text that is no JSON gives the parser's own message without the prefix about browser
// sessions.
TEST(AgentTabSessions, BadSavedTabsFail) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pageTabs":[{"id":"a"},"tab"]})", "Capture: Could not access browser sessions: Invalid saved tab"},
      {R"({"pageTabs":[7]})", "Capture: Could not access browser sessions: Invalid saved tab"},
      {R"({"pageTabs":[)", "Json: EOF while parsing a list at line 1 column 13"},
  };
  for (const auto& [tabs, expected] : cases) {
    SCOPED_TRACE(tabs);
    auto db = new_database();
    add_group(db, 1, "old");
    add_workspace_session(db, "old", tabs);
    EXPECT_EQ(outcome(migrate_tab_sessions(db)), expected);
  }
}

// The group is renamed everywhere; numbers raise the counter for every
// group; a number another tab took already gets an automatic id.
TEST(AgentTabSessions, GroupsOfOneDatabase) {
  auto db = new_database();
  add_group(db, 1, "first");
  add_group(db, 2, "second");
  add_group(db, 3, "Session-done");
  // Session 40 is the highest number in the database, so automatic numbers continue at 41. The
  // selection and the conversation refer to "second" and have to follow its new name.
  exec(db, R"sql(
INSERT INTO browser_sessions(id, group_id, created_at) VALUES (40, 3, 1);
INSERT INTO workspace(id, revision, selected_session_id) VALUES (1, 1, 'second');
INSERT INTO chat_conversations(id, session_id, position, title, draft) VALUES ('c', 'second', 0, 't', '');
)sql");
  add_workspace_session(db, "first", R"({"pageTabs":[{"id":"a","sessionNumber":9}]})");
  add_workspace_session(db, "second", R"({"pageTabs":[{"id":"b","sessionNumber":9},{"id":"c"}]})");
  ASSERT_EQ(outcome(migrate_tab_sessions(db)), "ok");
  // The first group gets 9 as saved. The second group asks for 9 too, finds it taken and gets 41,
  // and its tab without a number gets 42.
  EXPECT_EQ(rows(db, "SELECT id, group_id FROM browser_sessions ORDER BY id"), "9|1\n40|3\n41|2\n42|2");
  // The third group came with a session of its own; it keeps its identifier and gets no further
  // session.
  EXPECT_EQ(rows(db, "SELECT id, session_id FROM browser_profiles ORDER BY id"), "1|Group1\n2|Group2\n3|Session-done");
  EXPECT_EQ(rows(db, "SELECT selected_session_id FROM workspace"), "Group2");
  EXPECT_EQ(rows(db, "SELECT session_id FROM chat_conversations"), "Group2");
  EXPECT_EQ(rows(db, "SELECT session_id FROM workspace_sessions ORDER BY session_id"), "Group1\nGroup2");

  ASSERT_EQ(outcome(assign_explicit_group_ids(db)), "ok");
  // Of the three groups only the second has two sessions, and only that one receives an explicit
  // ID.
  EXPECT_EQ(rows(db, "SELECT id, explicit_group_id FROM browser_profiles ORDER BY id"), "1|NULL\n2|Group2\n3|NULL");
  // A value that is already set must survive another run, so the step may fill in NULL only.
  exec(db, "UPDATE browser_profiles SET explicit_group_id = 'kept' WHERE id = 2");
  ASSERT_EQ(outcome(assign_explicit_group_ids(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT explicit_group_id FROM browser_profiles WHERE id = 2"), "kept");
}

TEST(AgentTabSessions, ColumnStepsChangeNothingTheSecondTime) {
  auto db = new_database();
  // This removes what the two steps are meant to add, so that the first run has real work to do.
  exec(db,
       "DROP TRIGGER delete_archived_session; DROP TABLE archived_sessions; ALTER TABLE browser_profiles DROP COLUMN "
       "session_revision; ALTER TABLE "
       "browser_profiles DROP COLUMN proxy_keepalive_enabled;");
  ASSERT_EQ(outcome(create_archived_sessions(db)), "ok");
  ASSERT_EQ(outcome(add_proxy_keepalive_columns(db)), "ok");
  // This check covers tables and columns only. The comparison of the schema text below also sees
  // triggers and indexes, so a second run that added one would be noticed.
  EXPECT_EQ(outcome(validate_schema_columns(db, "db")), "ok");
  const auto schema = rows(db, "SELECT sql FROM sqlite_schema ORDER BY name");
  ASSERT_EQ(outcome(create_archived_sessions(db)), "ok");
  ASSERT_EQ(outcome(add_proxy_keepalive_columns(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_schema ORDER BY name"), schema);
}

}  // namespace
}  // namespace ilvo::models::agent
