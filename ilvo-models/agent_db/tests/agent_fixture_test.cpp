// Older databases written by the fixture generator, migrated in place and
// checked with the sqlite3 shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <thread>

#include "agent_db_support.h"
#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/projects.h"

namespace ilvo::models::agent {
namespace {

using namespace testing;

constexpr const char* health = "PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version;";

std::string migrate_file(const std::string& path) {
  auto db = connect(path);
  auto r = migrate_schema(db, path);
  return r ? "ok" : r.error().render_for_stderr();
}

class AgentFixtureLadder : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(AgentFixtureLadder, EveryVersionReachesTheCurrentSchema) {
  const auto fresh = dir.file("new.sqlite3");
  ASSERT_EQ(migrate_file(fresh), "ok");
  const auto expected = schema_listing(fresh);
  for (int version = 3; version <= 52; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const auto path = dir.file("v" + std::to_string(version) + ".sqlite3");
    make_fixture(version, path);
    ASSERT_EQ(migrate_file(path), "ok");
    EXPECT_EQ(shell(path, health), "ok\n53\n");
    EXPECT_EQ(schema_listing(path), expected);
    // A second opening (column pass and fingerprint upgrade included)
    // finds nothing to do.
    const auto dump = shell(path, ".dump");
    auto db = connect(path);
    ASSERT_TRUE(migrate_schema(db, path));
    EXPECT_EQ(db.total_changes(), 0);
    EXPECT_TRUE(shell(path, ".dump") == dump);
  }
}

// What the data migrations make of the fixture rows.
TEST_F(AgentFixtureLadder, DataArrivesAtTheCurrentForm) {
  const auto v3 = dir.file("v3.sqlite3");
  make_fixture(3, v3);
  ASSERT_EQ(migrate_file(v3), "ok");
  auto db = connect(v3);
  // Both profiles behind the Oxylabs proxy got sticky sessions of their own.
  EXPECT_EQ(rows(db, "SELECT COUNT(DISTINCT proxy_session_id), COUNT(proxy_session_id) FROM browser_profiles"), "2|2");
  EXPECT_EQ(rows(db, "SELECT id, json_extract(provider_json, '$.mode') FROM proxies ORDER BY id"),
            "1|standard\n2|oxylabs");
  // Direct became Private; the user's own "private" and "native chromium" moved aside.
  EXPECT_EQ(rows(db, "SELECT name FROM session_profiles ORDER BY id"),
            "Work\nPrivate (custom)\nNative Chromium (custom)");
  EXPECT_EQ(rows(db, "SELECT session_profile_name FROM browser_profiles ORDER BY id"), "Work\nPrivate");
  // Fingerprints of Chrome 151 were moved on and then follow the engine.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM browser_profiles WHERE fingerprint_profile_json LIKE '%151.0.%'"), "0");
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM recovery_reports"), "0");
  // Only notification rules survive.
  EXPECT_EQ(rows(db, "SELECT http_rules_json FROM browser_profiles WHERE id = 1"), "[]");

  const auto v39 = dir.file("v39.sqlite3");
  make_fixture(39, v39);
  ASSERT_EQ(migrate_file(v39), "ok");
  auto db39 = connect(v39);
  EXPECT_EQ(rows(db39, "SELECT id, group_id, name FROM browser_sessions ORDER BY id"),
            "3|1|Research\n7|1|NULL\n8|2|NULL");
  EXPECT_EQ(
      rows(db39, "SELECT session_id, page_tabs_json FROM workspace_sessions"),
      R"(Group1|{"pageTabs":[{"id":"Session7","url":"https://a.example/"},{"id":"Session3"}],"selectedPageTabID":"Session3"})");
  EXPECT_EQ(rows(db39, "SELECT selected_session_id FROM workspace"), "Group1");
  EXPECT_EQ(rows(db39, "SELECT session_id FROM chat_conversations"), "Group1");
  EXPECT_EQ(rows(db39, "SELECT id, session_id, storage_id, explicit_group_id FROM browser_profiles ORDER BY id"),
            "1|Group1|Session1|Group1\n2|Group2|Session2|NULL");
  EXPECT_EQ(rows(db39, "SELECT seq FROM sqlite_sequence WHERE name = 'browser_sessions'"), "8");
  // The User-Agent preset of an older Chrome follows the engine's major version.
  EXPECT_EQ(rows(db39, "SELECT user_agent_override LIKE '%Chrome/150.0.0.0%' FROM workspace_sessions"), "0");

  const auto v47 = dir.file("v47.sqlite3");
  make_fixture(47, v47);
  ASSERT_EQ(migrate_file(v47), "ok");
  auto db47 = connect(v47);
  auto projects = list_projects(db47);
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].name, "Default Project");
  EXPECT_EQ((*projects)[0].sessions, std::vector<std::string>{"Session8"});
  EXPECT_EQ((*projects)[1].id, "proj-a");
  EXPECT_EQ((*projects)[1].name, "Alpha");
  EXPECT_EQ((*projects)[1].sessions, (std::vector<std::string>{"Session3", "Session7"}));
  EXPECT_EQ(rows(db47, "SELECT model_json FROM projects WHERE id = 'proj-a'"),
            R"({"model_id":"m1","effort":"medium","speed":"flex"})");
  EXPECT_EQ(rows(db47, "SELECT source_profile_id FROM browser_profiles ORDER BY id"),
            "0a7d6c1e-0000-4000-8000-00000000000a\nNULL");
}

// Change 21 runs in plan 51 and, so that no older file loses the proxy and
// everything behind it at the validation, in every plan before it and the
// older chain (Webshare proxies exist from 13).
TEST_F(AgentFixtureLadder, WebshareProxyServerLosesItsCountryUpTo51) {
  for (int version : {13, 15, 30, 45, 50, 51, 52}) {
    SCOPED_TRACE(version);
    const auto path = dir.file("w" + std::to_string(version) + ".sqlite3");
    make_fixture(version, path);
    // The writer gives the country only to the versions that allowed it.
    if (version == 52)
      shell(path,
            "UPDATE proxies SET provider_json = json_set(provider_json, '$.targeting.country', 'us') WHERE id = 2;");
    ASSERT_EQ(migrate_file(path), "ok");
    auto db = connect(path);
    const bool fixed = version <= 51;
    EXPECT_EQ(rows(db, "SELECT id, json_extract(provider_json, '$.targeting.country') FROM proxies WHERE id > 1"),
              fixed ? "2|NULL\n3|de" : "2|us\n3|de");
    EXPECT_EQ(rows(db, "SELECT id, proxy_session_id FROM browser_profiles ORDER BY id"),
              fixed ? "1|NULL\n2|sticky-2" : "1|sticky-1\n2|sticky-2");
  }
}

// A failing migration leaves the file exactly as it was, also when the
// failing change comes after the version was recorded.
TEST_F(AgentFixtureLadder, FailedMigrationLeavesTheFileAsItWas) {
  struct Case {
    int version;
    const char* broken;
    const char* message;
  };
  const Case cases[] = {
      {9, "proxy", "Could not migrate proxy 2 provider settings: EOF while parsing a list at line 1 column 1"},
      {12, "proxy", "Could not migrate proxy 2 provider settings: EOF while parsing a list at line 1 column 1"},
      {16, "fingerprint",
       "Could not upgrade browser_profiles fingerprint 1: user_agent does not match browser_version"},
      {29, "fingerprint",
       "Could not upgrade browser_profiles fingerprint 1: user_agent does not match browser_version"},
      {14, "fingerprint",
       "Could not upgrade browser_profiles fingerprint 1: user_agent does not match browser_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto path = dir.file("broken" + std::to_string(c.version) + ".sqlite3");
    make_fixture(c.version, path, {"--break", c.broken});
    const auto dump = shell(path, ".dump\nPRAGMA user_version;");
    EXPECT_EQ(migrate_file(path), c.message);
    EXPECT_EQ(shell(path, ".dump\nPRAGMA user_version;"), dump);
  }
}

// A migration killed at any moment leaves the file at its old version or at
// 53, and the next run ends where an undisturbed one does.
TEST_F(AgentFixtureLadder, KilledMigrationLeavesAnIntactFile) {
  const auto reference = dir.file("reference.sqlite3");
  make_fixture(39, reference, {"--groups", "3000"});
  const auto original = dir.file("original.sqlite3");
  std::filesystem::copy_file(reference, original);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(migrate_file(reference), "ok");
  const auto undisturbed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string content_sql =
      "SELECT * FROM browser_profiles ORDER BY id; SELECT id, group_id, name FROM browser_sessions ORDER BY id;"
      "SELECT session_id, page_tabs_json FROM workspace_sessions ORDER BY session_id; SELECT * FROM projects;";
  // Fingerprint time stamps differ between runs; everything else must not.
  const auto content = [&](const std::string& path) {
    auto db = connect(path);
    exec(db, "UPDATE browser_profiles SET fingerprint_updated_at = NULL");
    return shell(path, content_sql);
  };
  const auto expected = content(reference);

  std::mt19937 random(38);
  int interrupted = 0;
  // A busy machine can make the measured run slower than the killed ones:
  // after a run that finished before its kill, the next kills come sooner.
  std::int64_t latest = undisturbed * 5 / 4;
  for (int attempt = 0; attempt < 16 && (attempt < 8 || interrupted == 0); ++attempt) {
    SCOPED_TRACE(attempt);
    const auto path = dir.file("killed" + std::to_string(attempt) + ".sqlite3");
    std::filesystem::copy_file(original, path);
    const std::string tool = ILVO_AGENT_DB_MIGRATE_TOOL;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(tool.c_str(), tool.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Anywhere from process start to a little past an undisturbed run.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(1000, std::max<std::int64_t>(1000, latest))(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
      ++interrupted;
    else
      latest /= 2;
    const auto state = shell(path, "PRAGMA integrity_check; PRAGMA user_version;");
    EXPECT_TRUE(state == "ok\n39\n" || state == "ok\n53\n") << state;
    ASSERT_EQ(migrate_file(path), "ok");
    EXPECT_EQ(shell(path, health), "ok\n53\n");
    EXPECT_EQ(content(path), expected);
  }
  EXPECT_GT(interrupted, 0) << "no run was cut short; the kill times are off";
}

}  // namespace
}  // namespace ilvo::models::agent
