// The row-by-row rebuild from a backup: what is carried, what is left in
// the backup and how each loss is reported.
#include <gtest/gtest.h>

#include "ilvo/models/recovery/integrity.h"
#include "ilvo/models/recovery/rebuild.h"
#include "kit/json/writer.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;

// Builds a fresh database from a damaged or older one and checks both results of that: the
// reported issues and the rows that arrived. The tests change the source by SQL, call rebuild()
// with the schema version the source is to be read as, and compare the issue lines or search them
// for fragments. They then query the target, and several also run the full integrity validation on
// it. Source, target and issue list are shared by the calls within one test, so a second rebuild
// needs a new target and a cleared list first.
class RecoveryRebuild : public ::testing::Test {
 protected:
  kit::sqlite::Connection source = sound_database();
  kit::sqlite::Connection target = new_database();
  // The rebuild appends here and the helper does not clear it, so lines from an earlier call would
  // show up again in the next result.
  std::vector<RecoveryIssue> issues;

  // The issues as compact JSON lines.
  std::string rebuild(std::int64_t version = 53) {
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. After a failure the issues gathered so far are still returned.
    auto r = rebuild_from_backup(target, source, version, issues);
    EXPECT_TRUE(r) << r.error().render_for_stderr();
    std::string out;
    // Lines keep the order in which the issues were recorded, so the expected strings below fix
    // that order as well as the wording.
    for (const auto& i : issues) out += kit::json::to_compact(i.to_value()) + "\n";
    return out;
  }
};

TEST_F(RecoveryRebuild, SoundBackupIsCarriedWholeAndPassesValidation) {
  // An empty string means that no issue was recorded.
  EXPECT_EQ(rebuild(), "");
  for (auto table : recovery_tables) {
    // Sorting by the first column makes the two results comparable even if the rebuild inserted
    // the rows in another order.
    const std::string sql = "SELECT * FROM " + quote_identifier(table) + " ORDER BY 1";
    EXPECT_EQ(rows(target, sql), rows(source, sql)) << table;
  }
  // Equal rows alone do not show that the target meets the rules that span several tables, so the
  // validation runs as well.
  auto valid = validate_database_integrity(target);
  EXPECT_TRUE(valid) << valid.error().render_for_stderr();
}

TEST_F(RecoveryRebuild, UnsupportedTablesAndFieldsStayInTheBackup) {
  // The source is still read as version 53, which knows neither the table nor the column.
  exec(source, "CREATE TABLE notes (id INTEGER PRIMARY KEY); ALTER TABLE requests ADD COLUMN note TEXT;");
  EXPECT_EQ(
      rebuild(),
      R"({"table":"notes","action":"quarantined_table","reason":"Unsupported table preserved in the original backup"})"
      "\n"
      R"({"table":"requests","field":"note","action":"quarantined_field","reason":"Unsupported field preserved in the original backup"})"
      "\n");
  // The unsupported table is not created in the target, not even empty.
  EXPECT_EQ(rows(target, "SELECT count(*) FROM sqlite_schema WHERE name = 'notes'"), "0");
  // Leaving a field behind costs that one value; the request row that held it is still carried.
  EXPECT_EQ(rows(target, "SELECT count(*) FROM requests"), "1");
}

TEST_F(RecoveryRebuild, MissingTablesAreReportedFromTheVersionThatHadThem) {
  exec(source, "DROP TABLE archived_sessions;");
  // The same damage is silent at 52 and reported at 53: a backup from before the table existed has
  // lost nothing.
  EXPECT_EQ(rebuild(52), "");
  issues.clear();
  // The first rebuild already filled the old target, and its rows would collide with the ones
  // carried now.
  target = new_database();
  EXPECT_EQ(
      rebuild(53),
      R"({"table":"archived_sessions","action":"recreated_table","reason":"Missing table recreated; no source records available"})"
      "\n");
}

// CREATE TABLE AS SELECT copies the rows but not the primary key or other constraints, which is
// why the source accepts a second row with the same message id.
TEST_F(RecoveryRebuild, DuplicatesAndOrphansAreQuarantined) {
  // A damaged file can hold a repeated message id; the first read wins.
  exec(source, std::string("ALTER TABLE chat_messages RENAME TO old_messages;"
                           "CREATE TABLE chat_messages AS SELECT * FROM old_messages; DROP TABLE old_messages;"
                           "INSERT INTO chat_messages (id, conversation_id, position, role, content) VALUES ('") +
                   message_id + "', '" + conversation_id +
                   "', 1, 'user', 'again'), ('c0ffee00-0000-4000-8000-0000000000a2', "
                   "'c0ffee00-0000-4000-8000-00000000dead', 0, 'user', 'orphan');");
  // The two rows fail for different reasons and the report keeps them apart: the first repeats an
  // id already carried, the second names a conversation that is not among the recovered ones.
  EXPECT_EQ(
      rebuild(),
      std::string(R"({"table":"chat_messages","id":")") + message_id +
          R"(","action":"quarantined_record","reason":"Record violates a current schema constraint or duplicates an earlier identity"})"
          "\n"
          R"({"table":"chat_messages","id":"c0ffee00-0000-4000-8000-0000000000a2","action":"quarantined_record","reason":"Referenced record could not be recovered; network settings were not changed"})"
          "\n");
  // The content is still that of the first row, so the repeated id was refused and did not
  // overwrite it with "again".
  EXPECT_EQ(rows(target, "SELECT content FROM chat_messages"), "hello");
}

TEST_F(RecoveryRebuild, LegacyProxyColumnsAreExpectedUpTo12) {
  // Starts over with a source that holds nothing but a proxies table. Such a source can give other
  // issue lines too, so the checks search the report instead of comparing it whole.
  auto backup = [&](int version) {
    source = connect();
    exec(source,
         "CREATE TABLE proxies (id INTEGER PRIMARY KEY, uuid TEXT, name TEXT, upstream_host TEXT, "
         "upstream_port INTEGER, oxylabs_enabled INTEGER, bright_data_json TEXT, "
         "oxylabs_location_parameter TEXT, oxylabs_location_value TEXT);"
         "INSERT INTO proxies VALUES (1, 'u', 'home', '10.0.0.1', 8080, 0, '{}', NULL, NULL);");
    target = new_database();
    issues.clear();
    return rebuild(version);
  };
  const auto v12 = backup(12);
  EXPECT_EQ(v12.find("quarantined_field"), std::string::npos) << v12;
  // The old columns are folded into provider_json: with oxylabs_enabled 0 and an empty Bright Data
  // object the mode becomes "standard". LIKE yields 1 when the stored text starts that way.
  EXPECT_EQ(rows(target, "SELECT name, provider_json LIKE '{\"mode\":\"standard\"%' FROM proxies"), "home|1");
  // Identical rows read as version 13, where the four old columns count as unsupported and are
  // reported one by one.
  const auto v13 = backup(13);
  for (auto column : {"oxylabs_enabled", "bright_data_json", "oxylabs_location_parameter", "oxylabs_location_value"})
    EXPECT_NE(v13.find(std::string(R"("field":")") + column + R"(","action":"quarantined_field")"), std::string::npos)
        << column;
}

TEST_F(RecoveryRebuild, DefaultProjectAndRegistryAreReplaced) {
  exec(source, "UPDATE projects SET name = 'Home' WHERE id = 'ProjectDefault'");
  EXPECT_EQ(rebuild(), "");
  // One row with the source's name: the carried project took the place of a default one in the
  // target instead of standing beside it or being refused as a duplicate.
  EXPECT_EQ(rows(target, "SELECT id, name FROM projects"), "ProjectDefault|Home");
  EXPECT_EQ(rows(target, "SELECT * FROM registry"), std::string("1|") + provider_id);

  source = connect();
  // This source has no registry table, so there is no row to carry over.
  exec(source, "CREATE TABLE requests (id INTEGER PRIMARY KEY, started_at INTEGER, status TEXT, requested_url TEXT)");
  target = new_database();
  // With the target's registry emptied too, the row checked below can only come from the rebuild
  // itself.
  exec(target, "DELETE FROM registry");
  issues.clear();
  // The returned text is not compared here, but the helper still checks that the rebuild
  // succeeded.
  rebuild(29);
  EXPECT_EQ(rows(target, "SELECT * FROM registry"), "1|NULL");
}

TEST_F(RecoveryRebuild, OldOxylabsProfilesGetAFreshProxySession) {
  source = connect();
  // Both profiles start with the proxy session "old"; they differ in their proxy, where profile 1
  // uses the one with oxylabs_enabled 1 and profile 2 the one with 0.
  exec(source,
       "CREATE TABLE proxies (id INTEGER PRIMARY KEY, uuid TEXT, name TEXT, upstream_host TEXT, upstream_port "
       "INTEGER, oxylabs_enabled INTEGER, oxylabs_location_parameter TEXT, oxylabs_location_value TEXT);"
       "INSERT INTO proxies VALUES (1, 'u1', 'oxy', 'pr.oxylabs.io', 7777, 1, NULL, NULL),"
       " (2, 'u2', 'home', '10.0.0.1', 8080, 0, NULL, NULL);"
       "CREATE TABLE browser_profiles (id INTEGER PRIMARY KEY, session_id TEXT, name TEXT, session_profile_name "
       "TEXT, proxy_id INTEGER, created_at INTEGER, proxy_session_id TEXT, adblock_enabled INTEGER DEFAULT 1);"
       "INSERT INTO browser_profiles (id, session_id, name, session_profile_name, proxy_id, created_at, "
       "proxy_session_id) VALUES (1, 'Group1', 'A', 'Default', 1, 1, 'old'), (2, 'Group2', 'B', 'Default', 2, 1, "
       "'old');");
  const auto report = rebuild(5);
  // Replacing the session is part of the upgrade and not a loss, so the report does not mention
  // the table.
  EXPECT_EQ(report.find("browser_profiles"), std::string::npos) << report;
  const auto sessions = rows(target, "SELECT id, proxy_session_id FROM browser_profiles ORDER BY id");
  // Only the start of the new identity is compared, which is enough to show that "old" is gone.
  EXPECT_TRUE(sessions.starts_with("1|ilvo")) << sessions;
  // The leading newline ties the match to the start of the second row, whose proxy is not an
  // Oxylabs one and whose session is kept.
  EXPECT_TRUE(sessions.ends_with("\n2|old")) << sessions;
}

// A column the backup's version did not have yet takes its declared
// default, as ALTER TABLE ADD COLUMN gave it, and nothing is reported; a
// missing-column quarantine would drop the row and everything behind it.
TEST_F(RecoveryRebuild, ColumnsAddedLaterTakeTheirDefaults) {
  exec(source, "ALTER TABLE requests DROP COLUMN proxy_upload_bytes; ALTER TABLE requests DROP COLUMN error;");
  EXPECT_EQ(rebuild(), "");
  // The declared default gives 0 for the byte count, while the error column comes back as NULL.
  EXPECT_EQ(rows(target, "SELECT id, proxy_upload_bytes, error FROM requests"), "1|0|NULL");
  // The event is still there, so the request was not dropped with what depends on it.
  EXPECT_EQ(rows(target, "SELECT count(*) FROM events"), "1");
}

// The final validation refuses a default connection whose provider is gone;
// the rebuild clears it as ON DELETE SET NULL would have, and reports it.
TEST_F(RecoveryRebuild, DefaultConnectionOfALostProviderIsCleared) {
  // The empty payload no longer identifies the provider, so its row is refused and the registry is
  // left pointing at nothing.
  exec(source, "UPDATE providers SET payload = '{}'");
  EXPECT_EQ(
      rebuild(),
      std::string(R"({"table":"providers","id":")") + provider_id +
          R"(","action":"quarantined_record","reason":"Invalid provider identity"})"
          "\n"
          R"({"table":"registry","id":1,"field":"default_connection_id","action":"reset_field","reason":"Invalid optional metadata cleared; original value preserved in backup"})"
          "\n");
  EXPECT_EQ(rows(target, "SELECT * FROM registry"), "1|NULL");
  auto valid = validate_database_integrity(target);
  EXPECT_TRUE(valid) << valid.error().render_for_stderr();
}

// Tab ids must be unique across all sessions, letter case ignored; a later
// session repeating one already carried would fail the final validation.
TEST_F(RecoveryRebuild, ALaterSessionRepeatingATabIdIsQuarantined) {
  add_group(source, 2, "Group2");
  // The UPDATE runs before the INSERT and so changes just the existing session. The two tab ids,
  // "Session5" and "session5", differ in letter case alone.
  exec(source,
       "UPDATE workspace_sessions SET page_tabs_json = '{\"pageTabs\":[{\"id\":\"Session5\"}]}';"
       "INSERT INTO workspace_sessions (session_id, position, is_closed, network_paused, bottom_panel, "
       "chat_presented, selected_tool, usage_json, next_sequence, page_tabs_json) VALUES ('Group2', 1, 0, 0, 0, 0, "
       "'info', '{}', 2, '{\"pageTabs\":[{\"id\":\"session5\"}]}');");
  EXPECT_EQ(
      rebuild(),
      R"({"table":"workspace_sessions","id":"Group2","action":"quarantined_record","reason":"Record violates a current schema constraint or duplicates an earlier identity"})"
      "\n");
  auto valid = validate_database_integrity(target);
  EXPECT_TRUE(valid) << valid.error().render_for_stderr();
}

// A conversation row repeating a conversation of the global chat (JSON,
// carried with the workspace row) would fail the final validation; the row
// stays in the backup, and its messages with it.
TEST_F(RecoveryRebuild, AConversationRowRepeatingAJsonChatIsQuarantined) {
  exec(source, std::string("UPDATE workspace SET global_chat_json = '{\"chats\":{\"conversations\":[{\"id\":\"") +
                   conversation_id + "\",\"messages\":[]}],\"nextSequence\":2}}';");
  // Shows first that the source really breaks the rule; otherwise the clean validation at the end
  // would prove little.
  auto sound = validate_database_integrity(source);
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error().render_for_stderr(), "Conversation IDs must be unique UUIDs");
  // One refused conversation has two consequences, reported after it: its message loses its
  // parent, and Group1 loses its selected conversation but keeps its own row.
  EXPECT_EQ(
      rebuild(),
      std::string(R"({"table":"chat_conversations","id":")") + conversation_id +
          R"(","action":"quarantined_record","reason":"Record violates a current schema constraint or duplicates an earlier identity"})"
          "\n"
          R"({"table":"chat_messages","id":")" +
          message_id +
          R"(","action":"quarantined_record","reason":"Referenced record could not be recovered; network settings were not changed"})"
          "\n"
          R"({"table":"workspace_sessions","id":"Group1","field":"selected_conversation_id","action":"reset_field","reason":"Selected conversation was not recovered"})"
          "\n");
  auto valid = validate_database_integrity(target);
  EXPECT_TRUE(valid) << valid.error().render_for_stderr();
}

}  // namespace
}  // namespace ilvo::models::recovery
