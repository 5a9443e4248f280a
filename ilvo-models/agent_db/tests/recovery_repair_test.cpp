// Profile numbering above the browser storage folders, and the workspace
// metadata repair of a rebuilt database.
#include <gtest/gtest.h>

#include <filesystem>

#include "ilvo/models/recovery/repair.h"
#include "kit/json/writer.h"
#include "kit/text/base64.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// "Tab-" and the unpadded URL-safe Base64 of `id`.
std::string folder(std::string_view id) {
  // The encoder pads its output to a multiple of four characters: the 8 bytes of "Session4" give
  // 12 characters ending in one "=", while the 6 bytes of "Group7" give 8 with no padding.
  std::string b = kit::text::base64_encode(id);
  while (!b.empty() && b.back() == '=') b.pop_back();
  // The URL-safe alphabet has "-" and "_" in place of "+" and "/". A "/" left in would split the
  // name when it is used as part of a path.
  for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "Tab-" + b;
}

TEST(RecoveryRepair, StorageFolderNames) {
  // The prefix must be exactly "Session" or "Group", letter case included, followed by a whole
  // signed number. A missing number, a lone sign, trailing letters and a value beyond 64 bits give
  // no result. The twenty nines are one digit longer than the largest 64-bit value.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {folder("Session41"), 41},
      {folder("Group7"), 7},
      {folder("Session+5"), 5},
      {folder("Group-3"), -3},
      {folder("Session4"), 4},
      {"Tab-" + kit::text::base64_encode("Session4"), std::nullopt},  // "=" padding
      {folder("session41"), std::nullopt},
      {folder("Session"), std::nullopt},
      {folder("Session-"), std::nullopt},
      {folder("Session99999999999999999999"), std::nullopt},
      {folder("Session4x"), std::nullopt},
      {folder("Tab1"), std::nullopt},
      {"Tab-!!", std::nullopt},
      {"Other", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(storage_folder_number(name), number) << name;
}

// Raises the automatic id counter of browser_profiles to the highest number found among the
// storage folders, so that a new group does not get the number of a folder already on disk. The
// steps build on each other: folders stay in place and the counter keeps its value from one call
// to the next.
TEST(RecoveryRepair, SequenceRisesAboveStorageFolders) {
  TempDir dir;
  const fs::path database = dir.file("ilvo-data.sqlite3");
  auto db = new_database();
  // Reads the counter afresh at each call. SQLite keeps one sqlite_sequence row for an
  // AUTOINCREMENT table that has been used; without that row the result is empty.
  auto seq = [&] { return one<std::int64_t>(db, "SELECT seq FROM sqlite_sequence WHERE name = 'browser_profiles'"); };

  ASSERT_TRUE(raise_profile_sequence(db, database));  // no Chromium folder: nothing changes
  EXPECT_EQ(seq(), std::nullopt);

  fs::create_directories(dir.file("Chromium"));
  ASSERT_TRUE(raise_profile_sequence(db, database));
  // An existing but empty Chromium folder is enough to create the counter row, starting at 0.
  EXPECT_EQ(seq(), 0);

  for (auto id : {"Session41", "Group7", "session900"}) fs::create_directories(dir.file("Chromium/" + folder(id)));
  ASSERT_TRUE(raise_profile_sequence(db, database));
  // The larger of 41 and 7 counts. The folder of "session900" does not, as its lower-case prefix
  // gives no number.
  EXPECT_EQ(seq(), 41);

  // A number the sequence could not count past would leave no automatic id
  // for the next group: such a folder raises nothing.
  fs::create_directories(dir.file("Chromium/" + folder("Group9223372036854775807")));
  ASSERT_TRUE(raise_profile_sequence(db, database));
  EXPECT_EQ(seq(), 41);
  // No id is given, so SQLite must pick one above the counter: 42 after 41. With the counter at
  // the largest 64-bit value this insert would fail.
  exec(db,
       "INSERT INTO browser_profiles (session_id, name, session_profile_name, created_at) "
       "VALUES ('GroupNext', 'Next', 'Work', 1)");

  exec(db, "UPDATE sqlite_sequence SET seq = 77 WHERE name = 'browser_profiles'");
  ASSERT_TRUE(raise_profile_sequence(db, database));
  // A counter already above the highest usable folder number, here 77 against 41, is not lowered.
  EXPECT_EQ(seq(), 77);
}

// Runs the workspace repair on a target that starts out sound. The tests damage the target and
// leave the source intact, so a value that was lost in the target can still exist in the source
// while the repair runs.
class RecoveryWorkspaceRepair : public ::testing::Test {
 protected:
  kit::sqlite::Connection source = sound_database();
  kit::sqlite::Connection target = sound_database();
  std::vector<RecoveryIssue> issues;
  // Handed to the repair as it stands; one test empties it to stand for a backup without these
  // tables.
  std::set<std::string> tables{"workspace", "workspace_sessions"};

  std::string repair() {
    auto r = repair_workspace_metadata(target, source, tables, issues);
    EXPECT_TRUE(r) << r.error().render_for_stderr();
    std::string out;
    // Issues a test put in the list beforehand would be printed too, ahead of the repair's own.
    for (const auto& i : issues) out += kit::json::to_compact(i.to_value()) + "\n";
    return out;
  }
};

TEST_F(RecoveryWorkspaceRepair, SoundWorkspaceIsLeftAlone) {
  EXPECT_EQ(repair(), "");
  // The revision is 3 in the sound database. A repair that counted as a change would have made it
  // 4.
  EXPECT_EQ(rows(target, "SELECT revision, selected_session_id FROM workspace"), "3|Group1");
}

TEST_F(RecoveryWorkspaceRepair, LostRowIsRecreatedWithoutSelection) {
  exec(target, "DELETE FROM workspace");
  EXPECT_EQ(repair(), R"({"table":"workspace","id":1,"action":"recreated_record",)"
                      R"("reason":"Workspace metadata recreated; surviving chats preserved"})"
                      "\n");
  // The new row starts again at revision 1 and without a selection, although the source still has
  // both values.
  EXPECT_EQ(rows(target, "SELECT revision, selected_session_id FROM workspace"), "1|NULL");
}

TEST_F(RecoveryWorkspaceRepair, NoRowAnywhereStaysWithoutRow) {
  exec(target, "DELETE FROM workspace; DELETE FROM workspace_sessions;");
  // With no tables named and no sessions left there is nothing to recreate a row for, and none is
  // reported.
  tables.clear();
  EXPECT_EQ(repair(), "");
  EXPECT_EQ(rows(target, "SELECT count(*) FROM workspace"), "0");
}

TEST_F(RecoveryWorkspaceRepair, ClosedSelectedSessionIsCleared) {
  // A session without a position is not an open tab. The row itself is still there, so a check for
  // its existence alone would keep the selection.
  exec(target, "UPDATE workspace_sessions SET position = NULL");
  EXPECT_EQ(repair(), R"({"table":"workspace","id":1,"field":"selected_session_id","action":"reset_field",)"
                      R"("reason":"Selected session was not recovered as an open tab"})"
                      "\n");
  // Clearing the selection counts as a change, so the revision goes from 3 to 4.
  EXPECT_EQ(rows(target, "SELECT revision, selected_session_id FROM workspace"), "4|NULL");
}

// The workspace validation compares selections byte for byte; a repair
// that matched letter case loosely would leave a selection it then refuses.
TEST_F(RecoveryWorkspaceRepair, SelectionsAreComparedByteForByte) {
  // The stored session is "Group1", so this selection matches it in letters but not in bytes.
  exec(target, "UPDATE workspace SET selected_session_id = 'group1'");
  exec(target, std::string("INSERT INTO workspace_sessions (session_id, position, is_closed, network_paused, "
                           "bottom_panel, chat_presented, selected_tool, usage_json, next_sequence, "
                           "selected_conversation_id) VALUES ('Group2', 1, 0, 0, 0, 0, 'info', '{}', 2, '") +
                   "C0FFEE00-0000-4000-8000-000000000001');");
  add_group(target, 2, "Group2");
  const auto report = repair();
  EXPECT_NE(report.find("\"selected_session_id\""), std::string::npos) << report;
  EXPECT_NE(report.find(R"("table":"workspace_sessions","id":"Group2","field":"selected_conversation_id")"),
            std::string::npos)
      << report;
  // Group2's upper-case selection is cleared, while Group1 keeps its own, which matches exactly.
  EXPECT_EQ(rows(target, "SELECT session_id, selected_conversation_id FROM workspace_sessions ORDER BY 1"),
            std::string("Group1|") + conversation_id + "\nGroup2|NULL");
}

TEST_F(RecoveryWorkspaceRepair, AnyEarlierIssueRaisesTheRevision) {
  // The issue concerns another table and the workspace itself is sound, yet its revision still
  // goes from 3 to 4.
  issues.push_back(RecoveryIssue::for_table("notes", RecoveryIssue::Action::quarantined_table, "r"));
  repair();
  EXPECT_EQ(rows(target, "SELECT revision FROM workspace"), "4");
}

}  // namespace
}  // namespace ilvo::models::recovery
