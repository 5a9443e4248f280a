// Older and damaged databases written by the fixture generator, prepared as
// the first opening of a process prepares them, and checked with the sqlite3
// shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ilvo/models/recovery/integrity.h"
#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/rebuild.h"
#include "ilvo/models/recovery/report.h"
#include "ilvo/models/recovery/run.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/json/reader.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string prepare_file(const fs::path& path) {
  auto db = connect(path.string());
  auto r = prepare_database(db, path);
  return r ? "ok" : r.error().render_for_stderr();
}

// Every recovery table but the reports, columns by name and rows in key
// order, with the times a fingerprint refresh stamps and the sticky
// sessions old proxies get (both differ between any two runs) left out.
// Two columns follow the row upgrade's own rules, not the ladder's, and are
// left out too: an old profile's asset cache profile (the ladder links the
// session profile, the row upgrade leaves none) and its fingerprint
// generation (the ladder counts its Chrome 152 step, the row upgrade has
// none and the refresh keeps 0 at 0).
std::string content(const std::string& path) {
  auto db = connect(path);
  exec(db,
       "UPDATE browser_profiles SET fingerprint_updated_at = NULL, asset_cache_profile_id = NULL, "
       "fingerprint_generation = 0, proxy_session_id = "
       "CASE WHEN proxy_session_id LIKE 'ilvo%' THEN 'fresh' ELSE proxy_session_id END, "
       "proxy_session_state_json = CASE WHEN proxy_session_id LIKE 'ilvo%' THEN '{}' ELSE "
       "proxy_session_state_json END");
  if (::testing::Test::HasFatalFailure()) return "";
  std::string sql;
  for (auto table : recovery_tables) {
    if (table == "recovery_reports") continue;
    std::vector<std::string> names;
    const auto columns = table_column_info(db, table);
    for (const auto& c : *columns) names.push_back(quote_identifier(c.name));
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
    sql += "SELECT '" + std::string(table) + "'," + list + " FROM " + std::string(table) + " ORDER BY 2;\n";
  }
  return shell(path, sql);
}

using test_support::sorted_schema;

class RecoveryFixture : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return fs::path(dir.file("Data")); }
  fs::path database() const { return data() / "ilvo-data.sqlite3"; }
  void SetUp() override { fs::create_directories(data()); }
};

TEST_F(RecoveryFixture, EveryVersionRecoversCleanly) {
  const auto fresh = dir.file("new.sqlite3");
  {
    auto db = connect(fresh);
    ASSERT_TRUE(agent::migrate_schema(db, fresh));
  }
  const auto expected = sorted_schema(fresh);
  for (int version = 3; version <= 52; ++version) {
    SCOPED_TRACE(version);
    fs::remove_all(data());
    fs::create_directories(data());
    make_fixture(version, database().string(), {"--clean"});
    // The in-place migration of the same file is the oracle for the rows.
    const auto migrated = dir.file("migrated.sqlite3");
    fs::remove(migrated);
    fs::copy_file(database(), migrated);
    {
      auto db = connect(migrated);
      ASSERT_TRUE(agent::migrate_schema(db, migrated));
    }
    ASSERT_EQ(prepare_file(database()), "ok");
    EXPECT_EQ(shell(database().string(), health), "ok\n53\n");
    EXPECT_EQ(sorted_schema(database().string()), expected);
    EXPECT_EQ(content(database().string()), content(migrated));
    const auto folders = run_folders_in(data());
    ASSERT_EQ(folders.size(), 1u);
    const auto report = parse_json(read_file(folders[0] / "report.json"));
    EXPECT_EQ(report.find("issues")->as_array().size(), 0u) << read_file(folders[0] / "report.json");
    EXPECT_FALSE(fs::exists(data() / "Recovery" / "preserve-browser-storage"));
    EXPECT_EQ(shell((folders[0] / "original.sqlite3").string(), "PRAGMA user_version;"),
              std::to_string(version) + "\n");
  }
}

// Where the rebuild runs (a damaged or non-conforming file), its row
// upgrade carries what the ladder carries. The fixtures hold the values each
// version allowed, those that only later rules refuse included (the
// writer's values without --clean: an HTTP block rule beside a notification
// rule from 38 to 45, where the move to explicit groups keeps the
// notification rule, and a Webshare Proxy Server with a country from 13 to
// 51, whose country is cleared). The ladder's result passes the validation,
// and the rebuilt rows are its rows, with nothing set aside.
TEST_F(RecoveryFixture, TheRebuildCarriesWhatTheLadderCarries) {
  for (int version = 3; version <= 52; ++version) {
    SCOPED_TRACE(version);
    const auto source = dir.file("source.sqlite3");
    fs::remove(source);
    make_fixture(version, source);
    const auto ladder = dir.file("ladder.sqlite3");
    fs::remove(ladder);
    fs::copy_file(source, ladder);
    {
      auto db = connect(ladder);
      auto r = agent::migrate_schema(db, ladder);
      ASSERT_TRUE(r) << r.error().render_for_stderr();
      ASSERT_TRUE(conform_to_current_schema(db));
      auto valid = validate_database_integrity(db);
      EXPECT_TRUE(valid) << valid.error().render_for_stderr();
    }
    const auto rebuilt = dir.file("rebuilt.sqlite3");
    fs::remove(rebuilt);
    {
      auto from = connect(source);
      auto fresh = open_reference_database();
      ASSERT_TRUE(fresh);
      std::vector<RecoveryIssue> issues;
      auto r = rebuild_from_backup(*fresh, from, version, issues);
      ASSERT_TRUE(r) << r.error().render_for_stderr();
      auto refreshed = agent::refresh_fingerprints_in_transaction(*fresh);
      ASSERT_TRUE(refreshed) << refreshed.error().render_for_stderr();
      EXPECT_EQ(issues.size(), 0u) << RecoveryReport{version, 53, "", "", {}, issues}.to_indented();
      auto out = connect(rebuilt);
      ASSERT_TRUE(copy_database(*fresh, out));
    }
    EXPECT_EQ(content(rebuilt), content(ladder));
  }
}

}  // namespace
}  // namespace ilvo::models::recovery
