// A workspace written by an independent writer (Python's json and sqlite3,
// tests/fixtures/write_workspace.py) the way the browser stores it: it loads,
// and each single change to it gives the first message it must give.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_db_support.h"
#include "ilvo/models/workspace/loading.h"

namespace ilvo::models::workspace {
namespace {

using namespace ilvo::models::agent::testing;

// Builds a database file per call: the schema is migrated from C++, then the Python script fills
// the file, so the writer shares no code with the loader under test. A test then opens its own
// connection to the returned path.
class WorkspaceFixture : public ::testing::Test {
 protected:
  // A database at the current schema holding the written workspace.
  std::string written(const std::string& name, const std::vector<std::string>& extra = {}) {
    const auto path = dir.file(name + ".sqlite3");
    {
      // This connection lives in its own block so that it is closed before the script opens the
      // same file from another process.
      auto db = connect(path);
      auto r = agent::migrate_schema(db, path);
      // Non-fatal checks are used here because gtest's ASSERT macros need a function returning
      // void, and this one returns the path. After a failure the helper carries on, so the first
      // message printed is the one to read.
      EXPECT_TRUE(r) << r.error().render_for_stderr();
    }
    const auto script = std::filesystem::path(ILVO_AGENT_DB_FIXTURE_SCRIPT).parent_path() / "write_workspace.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string(), path};
    // The extra arguments follow the database path, for example "--mutate revision-0"; with none
    // given the script writes the unchanged workspace.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto out = test_support::run_process(argv);
    EXPECT_EQ(out.status, 0) << out.err;
    return path;
  }

  // gtest makes a new fixture object for each test and destroys it after the test body, so this
  // member outlives the connections opened in the body.
  TempDir dir;
};

// Turns success and failure into one string, so that a single comparison covers both and a
// mismatch prints the actual message.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().render_for_stderr(); }

TEST_F(WorkspaceFixture, WrittenWorkspaceLoads) {
  auto db = connect(written("base"));
  ASSERT_EQ(outcome(load_workspace(db)), "ok");
  // load_workspace returns no state, just success or an error, so the contents are checked through
  // restore_workspace on the same connection.
  auto state = restore_workspace(db);
  ASSERT_TRUE(state) << state.error().render_for_stderr();
  EXPECT_EQ(state->tab_order, (std::vector<std::string>{"Group1", "Group2"}));  // Group3 has no position
  EXPECT_EQ(state->closed_sessions, std::vector<std::string>{"Group3"});
  EXPECT_EQ(state->selected_session_id, "Group1");
  const auto& group1 = state->sessions.at("Group1");
  ASSERT_EQ(group1.chat.conversations.size(), 2u);  // stored under "group1" too
  EXPECT_EQ(group1.chat.conversations[0].messages.size(), 2u);
  EXPECT_EQ(group1.chat.conversations[0].messages[1].completedWork->activities.size(), 2u);
  EXPECT_EQ(group1.chat.usage.at("local").modelCalls, 2u);
  EXPECT_EQ(group1.chat.usage.at("gpt-main").modelCalls, 3u);
  EXPECT_EQ(state->global_chat.nextSequence, 4u);
  // The project list comes from the table: the default project first, then Research with its open group.
  ASSERT_EQ(state->projects.size(), 2u);
  const auto& research = state->projects[1];
  EXPECT_EQ(research.project.groupIDs, std::vector<std::string>{"Group1"});
  EXPECT_EQ(research.project.sessionOrder, (std::vector<std::string>{"Session2", "Session1"}));
  EXPECT_FALSE(research.project.chat.isPresented);
  EXPECT_EQ(research.chat.conversations.size(), 1u);
  EXPECT_EQ(state->selectedProjectID, "research");
}

TEST_F(WorkspaceFixture, SingleChangesGiveTheirFirstMessage) {
  const std::string prefix = "Could not persist or restore workspace: ";
  // Each name serves as the script's mutation and as the database file name, so names must be
  // unique. The expected text is a prefix, and several entries stop before the column number.
  // Parse and column-read errors carry the "Could not persist or restore" prefix, while broken
  // rules such as a reused message ID are reported bare.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"revision-0", prefix + "Workspace metadata is missing"},
      {"global-next-sequence-1", "Invalid next chat sequence"},
      {"global-next-sequence-negative", prefix + "invalid value: integer `-1`, expected u32 at line 1 column"},
      {"global-conversation-id-null", prefix + "invalid type: null, expected a string at line 1 column 37"},
      {"message-role-system", "Unknown chat message role"},
      {"message-id-reused-in-other-case", "Message IDs must be unique UUIDs"},
      {"conversation-id-not-uuid", "Conversation IDs must be unique UUIDs"},
      {"completed-work-pending", "Invalid completed chat work"},
      {"completed-work-negative-time", "Invalid completed chat work"},
      {"confidence-above-one", "Invalid decision confidence"},
      {"decision-status-capitalised",
       prefix + "unknown variant `Done`, expected one of `done`, `uncertain`, `blocked`, `stalled`, `limit` at line 1 "
                "column 16"},
      {"configuration-source-lower-case",
       prefix + "unknown variant `builtin`, expected `builtIn` or `configured` at line 1 column 29"},
      {"selected-conversation-of-other-session", "Selected conversation must belong to its session"},
      {"tab-url-with-credentials", "Tab URLs must be HTTP(S) without credentials"},
      {"usage-negative-cost", "Invalid chat token usage"},
      {"project-chat-next-sequence-1", "Invalid next chat sequence"},
      {"project-with-unknown-key", prefix + "unknown field `color`, expected one of `id`, `name`, `model`, `groupIDs`, "
                                            "`chat`, `sessionOrder` at line 1"},
      {"title-not-utf8", prefix + "Conversion error from type text at index: 1, invalid UTF-8 sequence"},
      {"next-sequence-beyond-u32", prefix + "next_sequence is out of range for a u32"},
      {"selected-session-closed", "Selected workspace session must be an open tab"},
  };
  for (const auto& [mutation, expected] : cases) {
    // A fresh database for every case keeps the changes from adding up, so the message belongs to
    // one mutation alone.
    auto db = connect(written(mutation, {"--mutate", mutation}));
    const auto got = outcome(load_workspace(db));
    EXPECT_TRUE(got.starts_with(expected)) << mutation << "\n  got: " << got << "\n  expected: " << expected;
  }
}

}  // namespace
}  // namespace ilvo::models::workspace
