// The changes that rewrite stored fingerprint identities and User-Agent
// presets, and the renames of built-in session profile names.
#include <gtest/gtest.h>

#include "agent_db_support.h"
#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/fingerprint/builtin.h"
#include "kit/json/json.h"
#include "outcome.h"

namespace ilvo::models::agent {
namespace {

using namespace testing;
using ilvo::models::testing::outcome;
using kit::json::Value;

// Exercises the steps that rewrite stored fingerprint JSON, User-Agent presets and profile names,
// calling each directly on an in-memory database that is already at the current schema. Each case
// seeds rows in an older form, runs one step and reads the result back with SQL. Expected values
// are mostly computed from the running engine's version and the built-in profile, so they move
// along when the engine does. Change counters and the generation column show whether a row was
// really written, not merely whether it looks right.
const std::string& engine() { return fingerprint::engine_chromium_version(); }

// The built-in profile with another Chrome version and extra keys.
std::string profile_json(const std::string& version, const kit::json::Object& extra = {},
                         std::optional<std::string> user_agent = std::nullopt) {
  Value v = fingerprint::fingerprint_profile_to_value(fingerprint::builtin_fingerprint_profile());
  auto& o = v.as_object();
  std::string ua = o.find("user_agent")->as_string();
  // The 7 skips "Chrome/". The span cut out is as long as the engine's version, so the built-in
  // User-Agent must carry that version in full; the replacement may be shorter, as with
  // 152.0.7977.
  ua.replace(ua.find("Chrome/") + 7, engine().size(), version);
  o.insert_or_assign("browser_version", version);
  o.insert_or_assign("user_agent", user_agent.value_or(ua));
  // Extras go in last, so one that repeats a key set above wins.
  for (const auto& [k, val] : extra) o.insert_or_assign(k, val);
  return kit::json::to_text(v);
}

// Stores the same JSON as row 1 of both tables that hold fingerprints. Only browser_profiles gets
// a generation, and fingerprint_updated_at is left out, so a non-null value there later proves
// that the step stamped the row. A failed ASSERT returns from this helper only, not from the
// calling test.
void add_profiles(kit::sqlite::Connection& db, const std::string& json, std::int64_t generation = 0) {
  ASSERT_TRUE(
      db.execute("INSERT INTO browser_profiles(id, session_id, name, session_profile_name, created_at, "
                 "fingerprint_profile_json, fingerprint_generation) VALUES (1, 'Group1', 'A', 'W', 1, ?1, ?2)",
                 json, generation));
  ASSERT_TRUE(db.execute(
      "INSERT INTO session_profiles(id, uuid, name, created_at, fingerprint_profile_json) VALUES (1, 'u', 'W', 1, ?1)",
      json));
}

// With the single row of add_profiles the result is the bare value, and a missing key reads as
// "NULL". Table and key are pasted into the SQL, so pass literals only.
std::string field(kit::sqlite::Connection& db, const char* table, const char* key) {
  return rows(db, std::string("SELECT json_extract(fingerprint_profile_json, '$.") + key + "') FROM " + table);
}

TEST(AgentFingerprintChanges, BrowserVersionUpgradeOfOneMajorVersion) {
  const std::string n = fingerprint::builtin_fingerprint_profile().browser_version;
  struct Case {
    std::string version;
    std::optional<std::string> user_agent;
    std::string outcome;
    std::string browser_version;  // after the change
  };
  const std::string mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) ";
  const Case cases[] = {
      {"152.0.7977.83", std::nullopt, "ok", n},
      {"151.0.1.2", std::nullopt, "ok", "151.0.1.2"},
      {"152.0.7977", std::nullopt, "ok", "152.0.7977"},
      {"152.0.x.1", std::nullopt, "ok", "152.0.x.1"},
      {"152.0.1.1", mac + "Chrome/152.0.1.1 Chrome/152.0.1.1", "ok", n},
      {"152.0.1.1", mac + "Chrome/150.0.0.0",
       "Capture: Could not upgrade browser_profiles fingerprint 1: user_agent does not match browser_version",
       "152.0.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto db = new_database();
    add_profiles(db, profile_json(c.version, {}, c.user_agent));
    // Works because no stored version in the table equals the built-in one.
    const bool upgraded = c.browser_version == n;
    EXPECT_EQ(outcome(upgrade_fingerprint_browser_versions(db, "152")), c.outcome);
    EXPECT_EQ(field(db, "browser_profiles", "browser_version"), c.browser_version);
    EXPECT_EQ(field(db, "session_profiles", "browser_version"), c.browser_version);
    EXPECT_EQ(rows(db, "SELECT fingerprint_generation, fingerprint_updated_at IS NOT NULL FROM browser_profiles"),
              upgraded ? "1|1" : "0|0");
    if (upgraded) {
      const auto ua = field(db, "browser_profiles", "user_agent");
      // Matters most for the User-Agent naming its version twice: replacing just the first
      // occurrence would leave a Chrome/152. behind. The check needs an engine whose major version
      // is not 152.
      EXPECT_EQ(ua.find("Chrome/152."), std::string::npos) << ua;
    }
  }
}

TEST(AgentFingerprintChanges, ChromeIdentityFollowsTheEngine) {
  // An explicit false flag keeps the identity pinned. Without a flag, 152.0.7977.83 becomes the
  // engine's version, gains a true flag and raises the generation from 0 to 1, while
  // 152.0.7977.84, one build higher, is left alone. SQL shows the JSON booleans as 0 and 1.
  const std::pair<kit::json::Object, std::string> cases[] = {
      {{{"chrome_version", "152.0.7977.83"}, {"chrome_version_follows_engine", false}}, R"("152.0.7977.83"|0|0)"},
      {{{"chrome_version", "152.0.7977.83"}}, "\"" + engine() + "\"|1|1"},
      {{{"chrome_version", "152.0.7977.84"}}, R"("152.0.7977.84"|NULL|0)"},
  };
  for (const auto& [extra, expected] : cases) {
    SCOPED_TRACE(expected);
    auto db = new_database();
    add_profiles(db, profile_json(engine(), extra));
    ASSERT_EQ(outcome(upgrade_chrome_identities(db)), "ok");
    EXPECT_EQ(rows(db,
                   "SELECT json_quote(json_extract(fingerprint_profile_json, '$.chrome_version')), "
                   "json_extract(fingerprint_profile_json, '$.chrome_version_follows_engine'), fingerprint_generation "
                   "FROM browser_profiles"),
              expected);
  }
  // The added key goes last.
  auto db = new_database();
  add_profiles(db, profile_json(engine(), {{"chrome_version", "152.0.7977.83"}}));
  ASSERT_EQ(outcome(upgrade_chrome_identities(db)), "ok");
  // Read from session_profiles, so this also shows that the step reaches the second table.
  const auto text = rows(db, "SELECT fingerprint_profile_json FROM session_profiles");
  EXPECT_TRUE(text.ends_with(R"("chrome_version_follows_engine":true})")) << text;
}

TEST(AgentFingerprintRefresh, IdentitiesFollowTheEngineAndUnchangedRowsAreNotWritten) {
  struct Case {
    const char* name;
    std::string stored;
    std::int64_t generation;
    std::string after;  // browser version|follows|generation|stamped
  };
  // The generation rises only if it was already above zero: 3 becomes 4, but 0 stays 0 although
  // the row is rewritten and stamped. A row that is already current keeps 3 and gets no stamp.
  const Case cases[] = {
      {"current", profile_json(engine()), 3, engine() + "|NULL|3|0"},
      {"older engine, generation 0", profile_json("150.0.1.1"), 0, engine() + "|NULL|0|1"},
      {"older engine, generation 3", profile_json("150.0.1.1"), 3, engine() + "|NULL|4|1"},
      {"pinned identity gains the flag", profile_json(engine(), {{"chrome_version", "150.0.0.0"}}), 0,
       engine() + "|0|0|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = new_database();
    add_profiles(db, c.stored, c.generation);
    // Taken after seeding, because the counter covers every row changed on this connection, the
    // inserts included. It also catches an update that writes back identical values, which
    // comparing contents would miss.
    const auto before = db.total_changes();
    ASSERT_EQ(outcome(upgrade_stored_fingerprints(db)), "ok");
    EXPECT_EQ(rows(db,
                   "SELECT json_extract(fingerprint_profile_json, '$.browser_version'), "
                   "json_extract(fingerprint_profile_json, '$.chrome_version_follows_engine'), fingerprint_generation, "
                   "fingerprint_updated_at IS NOT NULL FROM browser_profiles"),
              c.after);
    if (std::string_view(c.name) == "current") {
      EXPECT_EQ(db.total_changes(), before);
    }
    // Idempotent.
    const auto settled = db.total_changes();
    ASSERT_EQ(outcome(upgrade_stored_fingerprints(db)), "ok");
    EXPECT_EQ(db.total_changes(), settled);
  }
  auto db = new_database();
  // Unreadable JSON must surface as an error instead of being skipped. Column 2 is the n right
  // after the brace.
  add_profiles(db, "{not json");
  EXPECT_EQ(outcome(upgrade_stored_fingerprints(db)),
            "Capture: Invalid stored browser identity: key must be a string at line 1 column 2");
}

TEST(AgentFingerprintRefresh, UserAgentPresetsOfOlderMajorsMoveUp) {
  // The part before the first dot; 152.0.7977.83 would give 152.
  const std::string major = engine().substr(0, engine().find('.'));
  const std::string preset = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
  auto db = new_database();
  exec(db,
       "INSERT INTO workspace_sessions(session_id, is_closed, network_paused, bottom_panel, chat_presented, "
       "selected_tool, usage_json, next_sequence, user_agent_override) VALUES "
       "('a', 0, 0, 0, 0, 'chat', '{}', 0, '" +
           preset +
           "140.0.0.0 Safari/537.36'), "
           "('b', 0, 0, 0, 0, 'chat', '{}', 0, 'My own agent/1.0 Chrome/140.0.0.0')");
  ASSERT_EQ(outcome(upgrade_stored_fingerprints(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT user_agent_override FROM workspace_sessions ORDER BY session_id"),
            preset + major + ".0.0.0 Safari/537.36\nMy own agent/1.0 Chrome/140.0.0.0");
}

TEST(AgentProfileRenames, BuiltInNamesMoveUserProfilesAside) {
  auto db = new_database();
  // "private" clashes with the built-in Private regardless of case, and "Private (custom)" is
  // already taken by row 2, so row 1 must become "Private (custom 2)". Group 1 refers to it as
  // PRIVATE and has to follow the rename.
  exec(db, R"sql(
INSERT INTO session_profiles(id, uuid, name, created_at) VALUES (1, 'u1', 'private', 1), (2, 'u2', 'Private (custom)', 1);
INSERT INTO browser_profiles(id, session_id, name, session_profile_name, session_profile_data_id, created_at) VALUES
  (1, 'G1', 'A', 'PRIVATE', NULL, 1), (2, 'G2', 'B', 'Direct', NULL, 1), (3, 'G3', 'C', 'direct', 'data', 1), (4, 'G4', 'D', 'Other', NULL, 1);
)sql");
  ASSERT_EQ(outcome(migrate_direct_profile_to_private(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT name FROM session_profiles ORDER BY id"), "Private (custom 2)\nPrivate (custom)");
  // Group 1 must be moved aside before Direct turns into Private, or group 2 would be caught by
  // the same rename. Group 3, lower case and with a data id, keeps its name.
  EXPECT_EQ(rows(db, "SELECT session_profile_name FROM browser_profiles ORDER BY id"),
            "Private (custom 2)\nPrivate\ndirect\nOther");
  // Nothing left to move: nothing is written.
  const auto before = db.total_changes();
  ASSERT_EQ(outcome(rename_conflicting_profile(db, "Native Chromium")), "ok");
  EXPECT_EQ(db.total_changes(), before);
}

}  // namespace
}  // namespace ilvo::models::agent
