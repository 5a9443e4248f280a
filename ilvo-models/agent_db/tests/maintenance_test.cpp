/*
 * Exercises two upkeep jobs on a fresh database: making sure a session profile named Default
 * exists, and pruning old requests with their events. The profile tests seed session profiles and
 * browser profile labels, run the job, then read the tables back as text. They also check that a
 * second run adds nothing and that an unreadable row stops the job before it writes. The pruning
 * tests pass in a fixed clock, so the limits by count and by age can be hit exactly.
 */
#include "ilvo/models/agent/maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent_db_support.h"
#include "ilvo/models/fingerprint/builtin.h"
#include "kit/json/json.h"
#include "kit/uuid/uuid.h"

namespace ilvo::models::agent {
namespace {

using namespace ilvo::models::agent::testing;
using std::chrono::seconds;
using std::chrono::system_clock;

// The limit of 7 is a marker: a newly created default profile gets 100, so finding 7 later proves
// that the row was renamed and not replaced.
void add_profile(kit::sqlite::Connection& db, const std::string& uuid, const std::string& name) {
  SessionProfileRecord p;
  p.uuid = uuid;
  p.name = name;
  p.image_size_limit_kb = 7;
  ASSERT_TRUE(save_session_profile(db, p));
}

TEST(AgentDefaultProfile, RenamesAndRelabels) {
  struct Case {
    std::string name;
    std::vector<std::string> profiles;  // session profile names, uuid "u<index>"
    std::vector<std::string> labels;    // browser profile labels
    std::string expected_profiles;      // uuid|name by name
    std::string expected_labels;
  };
  // Matching ignores case. Where a default profile already exists, only the spelling of its name
  // and labels is mended, and "Custom" and "ilvo" stay. Where there is none, the Ilvo profile
  // takes the name, and the labels "ilvo" and "CUSTOM" both move to Default.
  const Case cases[] = {
      {"lower-case default", {"default"}, {"DEFAULT", "Custom", "ilvo"}, "u0|Default", "Default\nCustom\nilvo"},
      {"older Ilvo profile",
       {"Ilvo", "Work"},
       {"ilvo", "CUSTOM", "Work"},
       "u0|Default\nu1|Work",
       "Default\nDefault\nWork"},
      {"Default kept as it is", {"Default", "Ilvo"}, {"Ilvo"}, "u0|Default\nu1|Ilvo", "Ilvo"},
  };
  for (const auto& c : cases) {
    auto db = new_database();
    for (std::size_t i = 0; i < c.profiles.size(); ++i) add_profile(db, "u" + std::to_string(i), c.profiles[i]);
    for (std::size_t i = 0; i < c.labels.size(); ++i)
      add_group(db, static_cast<int>(i + 1), "G" + std::to_string(i), "", c.labels[i]);
    ASSERT_TRUE(ensure_default_profile(db)) << c.name;
    EXPECT_EQ(rows(db, "SELECT uuid, name FROM session_profiles ORDER BY name"), c.expected_profiles) << c.name;
    EXPECT_EQ(rows(db, "SELECT session_profile_name FROM browser_profiles ORDER BY id"), c.expected_labels) << c.name;
    // In each case u0 is the profile that ends up as Default.
    EXPECT_EQ(one<std::int64_t>(db, "SELECT image_size_limit_kb FROM session_profiles WHERE uuid = 'u0'"), 7) << c.name;
  }
}

TEST(AgentDefaultProfile, CreatesTheDefaultProfileOnce) {
  auto db = new_database();
  add_group(db, 1, "G1", "", "custom");
  // No session profile exists yet, so one is created, and the fixed time shows up as created_at.
  ASSERT_TRUE(ensure_default_profile(db, system_clock::time_point(seconds(1700000000))));
  EXPECT_EQ(rows(db, R"sql(SELECT name, proxy_id, adblock_enabled, image_blocking_mode, image_size_limit_kb,
      includes_cookies, includes_passwords, created_at, default_model_json, setup_json, starting_url, viewport_preset,
      http_rules_json, asset_cache_json, color FROM session_profiles)sql"),
            "Default|NULL|1|none|100|0|0|1700000000|NULL|NULL|NULL|NULL|[]|"
            R"({"is_enabled":false,"maximum_size_bytes":536870912}|#5B7196)");
  // The test does not choose the uuid, so its form is checked by parsing it and writing it back.
  const auto uuid = *one(db, "SELECT uuid FROM session_profiles");
  auto parsed = kit::uuid::Uuid::parse(uuid);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), uuid);  // lower-case hyphenated
  EXPECT_EQ(one(db, "SELECT fingerprint_profile_json FROM session_profiles"),
            fingerprint::builtin_fingerprint_json(fingerprint::builtin_fingerprint_profile()));
  EXPECT_EQ(one(db, "SELECT session_profile_name FROM browser_profiles"), "Default");

  // SQLite counts a row matched by an UPDATE as changed even when the value stays the same, so an
  // idle second run still adds to this total.
  const auto before = db.total_changes();
  ASSERT_TRUE(ensure_default_profile(db));
  EXPECT_EQ(one<std::int64_t>(db, "SELECT count(*) FROM session_profiles"), 1);
  EXPECT_EQ(db.total_changes() - before, 2);  // the two normalising updates touch the one row and the one label
}

TEST(AgentDefaultProfile, UndecodableProfileFailsWithoutWriting) {
  auto db = new_database();
  add_profile(db, "u0", "Work");
  // '{}' is valid JSON but not a list of rules, so the row can be stored and fails only when it is
  // decoded.
  exec(db, "UPDATE session_profiles SET http_rules_json = '{}'");
  add_group(db, 1, "G1", "", "ilvo");
  // Names and labels are captured together, so a created profile or a changed "ilvo" label would
  // show up as a difference.
  const auto dump =
      rows(db, "SELECT name FROM session_profiles UNION ALL SELECT session_profile_name FROM browser_profiles");
  auto r = ensure_default_profile(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render_for_stderr(),
            "Could not read profile: Conversion error from type text at index: 15, HTTP rules require status_code and "
            "repeats integers and action notification");
  // A failure must not leave a transaction open on the caller's connection.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(rows(db, "SELECT name FROM session_profiles UNION ALL SELECT session_profile_name FROM browser_profiles"),
            dump);
}

class AgentRequestLog : public ::testing::Test {
 protected:
  // Requests 1..count started at `started(id)`, each with two events.
  void add_requests(int count, const std::function<std::int64_t(int)>& started) {
    // One transaction around the inserts avoids a commit for each statement, which matters with
    // 12000 requests.
    exec(db, "BEGIN");
    for (int id = 1; id <= count; ++id) {
      ASSERT_TRUE(db.execute("INSERT INTO requests(id, started_at, status, requested_url) VALUES (?1, ?2, 'ok', 'u')",
                             id, started(id)));
      ASSERT_TRUE(
          db.execute("INSERT INTO events(request_id, created_at, event, payload_json) VALUES (?1, 0, 'a', '{}'), "
                     "(?1, 0, 'b', '{}')",
                     id));
    }
    exec(db, "COMMIT");
  }
  kit::sqlite::Connection db = new_database();
};

TEST_F(AgentRequestLog, KeepsTheNewestTenThousand) {
  const std::int64_t now = 1'700'000'000;
  // The oldest request starts 99999 seconds before now, well inside the week of 604800 seconds, so
  // only the count limit can remove rows. Ids 1 to 2000 go, and the 10000 left keep two events
  // each.
  add_requests(12000, [&](int id) { return now - 100000 + id; });
  ASSERT_TRUE(prune_request_log(db, system_clock::time_point(seconds(now))));
  EXPECT_EQ(rows(db, "SELECT count(*), min(id), max(id) FROM requests"), "10000|2001|12000");
  EXPECT_EQ(rows(db, "SELECT count(*), min(request_id) FROM events"), "20000|2001");
}

TEST_F(AgentRequestLog, AgeCutoffAndClocksBeforeTheEpoch) {
  struct Case {
    std::string name;
    system_clock::time_point now;
    std::string kept;
  };
  const std::int64_t now = 1'700'000'000;
  // Start times: a week and a second ago, exactly a week ago, now, negative.
  const std::vector<std::int64_t> starts{now - 604801, now - 604800, now, -5};
  // With the normal clock the cutoff is now - 604800: id 1 is one second too old, and id 2 sits
  // exactly on it and stays. At clock 1000 the plain subtraction gives -603800, which would keep
  // the start time -5, yet id 4 is still dropped, so the cutoff must not follow the clock below
  // zero. A clock before 1970 behaves the same way.
  const Case cases[] = {
      {"normal clock", system_clock::time_point(seconds(now)), "2\n3"},
      {"within the first week", system_clock::time_point(seconds(1000)), "1\n2\n3"},
      {"before 1970", system_clock::time_point(seconds(-86400)), "1\n2\n3"},
  };
  for (const auto& c : cases) {
    db = new_database();
    add_requests(4, [&](int id) { return starts[id - 1]; });
    ASSERT_TRUE(prune_request_log(db, c.now)) << c.name;
    EXPECT_EQ(rows(db, "SELECT id FROM requests ORDER BY id"), c.kept) << c.name;
    // Events must go together with their request; none may point to an id that was pruned.
    EXPECT_EQ(one<std::int64_t>(db, "SELECT count(*) FROM events WHERE request_id NOT IN (SELECT id FROM requests)"), 0)
        << c.name;
  }
}

}  // namespace
}  // namespace ilvo::models::agent
