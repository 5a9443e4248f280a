/*
 * Checks how rows of browser profiles, session profiles and proxies are decoded into records, and
 * how a bad column is reported. Tests change a stored value with SQL, run the real query, and let
 * decode_first turn the first row's result into a short text. That text names the column index, so
 * the tests depend on the column order of the queries and on the order in which the decoders read.
 * The last test goes through a loader instead, to see how a row error is wrapped.
 */
#include "ilvo/models/agent/profile_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent_db_support.h"
#include "ilvo/models/agent/maintenance.h"
#include "kit/json/json.h"

namespace ilvo::models::agent {
namespace {

using namespace ilvo::models::agent::testing;
using kit::sqlite::Connection;

// "ok", "column <index> <kind>: <cause>" for a conversion failure, or
// "error: <message>" for any other row error.
template <class Record>
std::string decode_first(Connection& db, std::string_view sql,
                         kit::sqlite::Result<Record> (*decode)(const kit::sqlite::Statement&), Record* out = nullptr) {
  // Each stage has its own prefix, so a broken query or an empty result cannot pass for a decoding
  // failure. The record is moved to out only on success; otherwise out is left untouched.
  auto stmt = db.prepare(sql);
  if (!stmt) return "prepare: " + stmt.error().message;
  auto row = stmt->step();
  if (!row) return "step: " + row.error().message;
  if (!*row) return "no row";
  auto record = decode(*stmt);
  if (record) {
    if (out) *out = std::move(*record);
    return "ok";
  }
  const auto& e = record.error();
  if (!e.conversion) return "error: " + e.message;
  // Indexed by the numeric value of kit::sqlite::Type, so the order must follow that enum; slot 0
  // is a blank filler.
  static constexpr const char* kinds[] = {"", "integer", "real", "text", "blob", "null"};
  return "column " + std::to_string(e.conversion->index) + " " + kinds[static_cast<int>(e.conversion->kind)] + ": " +
         e.conversion->cause;
}

// Swaps the first occurrence only. The column text must occur in the query, since replace throws
// when find returns npos.
std::string replaced(std::string_view query, std::string_view column, std::string_view by) {
  std::string sql(query);
  const auto at = sql.find(column);
  sql.replace(at, column.size(), by);
  return sql;
}

class AgentProfileRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the tests store values that a CHECK constraint would refuse, so that the decoder is
    // what rejects them.
    exec(db, "PRAGMA ignore_check_constraints = ON");
    add_group(db, 1, "Group1", "Work");
    // One session has a name and the other has none, to cover both forms in the decoded list.
    exec(db,
         "INSERT INTO browser_sessions(id, group_id, created_at, name) VALUES (7, 1, 50, 'First'), (9, 1, 60, NULL)");
  }
  std::string browser(BrowserProfileRecord* out = nullptr, std::string_view sql = browser_profile_query) {
    return decode_first(db, sql, read_browser_profile_row, out);
  }
  Connection db = new_database();
};

TEST_F(AgentProfileRows, BrowserProfileWithoutProxy) {
  exec(db, "UPDATE browser_profiles SET explicit_group_id = 'g-1'");
  BrowserProfileRecord r;
  ASSERT_EQ(browser(&r), "ok");
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.name, "Work");
  EXPECT_EQ(r.proxy_id, std::nullopt);
  EXPECT_TRUE(r.proxy_ca_certificates.empty());
  EXPECT_EQ(r.proxy_exit_country, std::nullopt);
  EXPECT_FALSE(r.proxy_masque_enabled);
  EXPECT_EQ(r.image_blocking_mode, ImageBlockingMode::over_limit);
  // The session label is built from the row id, 7 giving "Session7", and both sessions carry the
  // profile's explicit group id. A NULL name becomes an empty optional.
  EXPECT_EQ(r.sessions,
            (std::vector<BrowserSessionRecord>{{"Session7", "g-1", 50, "First"}, {"Session9", "g-1", 60, {}}}));
}

TEST_F(AgentProfileRows, BrowserProfileWithProxyDerivesItsSettings) {
  exec(db, R"sql(
INSERT INTO proxies(id, uuid, name, upstream_host, upstream_port, provider_json, locale, detect_exit_locale, tls_json)
VALUES (3, 'u', 'home', 'p.webshare.io', 80, '{"mode":"webshare","targeting":{"product":"static_residential","country":"de"}}',
        'de-DE', 1, '{"mode":"bright_data"}');
UPDATE browser_profiles SET proxy_id = 3;
)sql");
  BrowserProfileRecord r;
  ASSERT_EQ(browser(&r), "ok");
  EXPECT_EQ(r.proxy_name, "home");
  // The exit country is derived from the provider's targeting: "de" is stored and "DE" comes out.
  EXPECT_EQ(r.proxy_exit_country, "DE");
  EXPECT_EQ(r.proxy_locale, "de-DE");
  EXPECT_EQ(r.proxy_detect_exit_locale, true);
  // The single certificate comes from the stored TLS mode; without a proxy the list is empty.
  EXPECT_EQ(r.proxy_ca_certificates.size(), 1u);
}

TEST_F(AgentProfileRows, BrowserProfileFailuresNameTheColumn) {
  constexpr auto limits = "Use up to 100 unique HTTP codes (100...599) with repeats between 0 and 1,000,000";
  struct Case {
    std::string update;  // SET clause on the profile, or "proxy:" and a proxies SET clause
    std::string expected;
  };
  // Expected texts that end after the colon leave the parser's own wording open. Strictness
  // differs by column: an unknown key is accepted in default_model_json but refused in
  // asset_cache_json, which also needs is_enabled. A generation of 0 is the lowest accepted value.
  // Mode names must match in case, so 'None' fails.
  const Case cases[] = {
      {"http_rules_json = ''", "column 24 text: "},
      {R"(http_rules_json = '[{"action":"notification","status_code":700,"repeats":1}]')",
       std::string("column 24 text: ") + limits},
      {"http_rules_json = 'null'",
       "column 24 text: HTTP rules require status_code and repeats integers and action notification"},
      {"fingerprint_generation = -1", "column 14 integer: fingerprint generation cannot be negative"},
      {"fingerprint_generation = 0", "ok"},
      {"image_blocking_mode = 'None'", "column 6 text: Unsupported image blocking mode \"None\""},
      {"image_blocking_mode = 'over_limit'", "ok"},
      {"default_model_json = '{'", "column 20 text: "},
      {R"(default_model_json = '{"zeta":1}')", "ok"},
      {R"(asset_cache_json = '{"is_enabled":true,"maximum_size_bytes":1000}')", "ok"},
      {R"(asset_cache_json = '{"is_enabled":true,"maximum_size_bytes":1000,"x":1}')", "column 29 text: "},
      {R"(asset_cache_json = '{"maximum_size_bytes":536870912}')", "column 29 text: "},
      {"fingerprint_profile_json = '{'", "column 12 text: Stored fingerprint profile is invalid JSON: "},
      // Read order: the fingerprint (12) before the generation (14), the
      // HTTP rules (24) before the image blocking mode (6).
      {"fingerprint_profile_json = '{', fingerprint_generation = -1",
       "column 12 text: Stored fingerprint profile is invalid JSON: "},
      {"http_rules_json = '[1]', image_blocking_mode = 'x'",
       "column 24 text: HTTP rules require status_code and repeats integers and action notification"},
      {"proxy:locale = 'en_US'", "column 17 text: Invalid stored proxy locale"},
      {"proxy:locale = 'e'", "column 17 text: Invalid stored proxy locale"},
      {"proxy:locale = 'en--US'", "column 17 text: Invalid stored proxy locale"},
      {"proxy:locale = 'en-US'", "ok"},
      {R"(proxy:provider_json = '{"mode":"nowhere"}')", "column 18 text: "},
      {R"(proxy:tls_json = '{"mode":"custom"}')", "column 16 text: Invalid stored proxy TLS configuration: "},
  };
  // The proxy is attached for the whole table, so its columns are decoded even in cases that
  // change only the profile.
  exec(db, "INSERT INTO proxies(id, uuid, name, upstream_host, upstream_port) VALUES (3, 'u', 'home', 'h', 80)");
  exec(db, "UPDATE browser_profiles SET proxy_id = 3");
  // ROLLBACK TO undoes the changes but keeps the savepoint, so one savepoint serves each case in
  // turn. Without the rollback, an earlier bad value could hide the one under test.
  exec(db, "SAVEPOINT clean");
  for (const auto& c : cases) {
    if (c.update.starts_with("proxy:"))
      exec(db, "UPDATE proxies SET " + c.update.substr(6));
    else
      exec(db, "UPDATE browser_profiles SET " + c.update);
    const auto got = browser();
    // Failures are compared by prefix, but "ok" must match in full.
    EXPECT_TRUE(got.starts_with(c.expected) && (c.expected != "ok" || got == "ok")) << c.update << " gave " << got;
    exec(db, "ROLLBACK TO clean");
  }
}

TEST_F(AgentProfileRows, NullInARequiredColumnIsAnInvalidColumnType) {
  // The NULL is put into the query text, so no constraint on the stored column gets in the way,
  // and the column keeps position 24. The result takes the "error:" branch because this failure
  // carries no conversion details.
  const auto got = browser(nullptr, replaced(browser_profile_query, "profile.http_rules_json", "NULL"));
  EXPECT_TRUE(got.starts_with("error: column 24 ")) << got;
  EXPECT_NE(got.find("null"), std::string::npos) << got;
}

TEST_F(AgentProfileRows, ProfilesWithOnlyArchivedSessionsAreNotSelected) {
  // Sessions 7 and 9 are the only ones in the group, so archiving both leaves the profile without
  // a live session.
  exec(db, "INSERT INTO archived_sessions(session_id, archived_at) VALUES (7, 1), (9, 1)");
  EXPECT_EQ(browser(), "no row");
}

TEST_F(AgentProfileRows, SessionProfiles) {
  SessionProfileRecord p;
  p.uuid = "0b7c5f4e-1111-4222-8333-444455556666";
  p.name = "Work";
  p.setup = kit::json::Value(kit::json::Object{{"version", 99}});  // not a valid setup; decoding does not check it
  p.default_model = kit::json::Value(kit::json::Object{{"unknown", true}});
  p.http_rules = {{HttpRuleAction::notification, 404, 2}};
  ASSERT_TRUE(save_session_profile(db, p));
  SessionProfileRecord r;
  // The odd setup and model must survive saving and reading unchanged, because only their JSON
  // syntax matters at this level.
  ASSERT_EQ(decode_first(db, session_profile_query, read_session_profile_row, &r), "ok");
  EXPECT_EQ(r.uuid, p.uuid);
  EXPECT_EQ(kit::json::to_compact(*r.setup), R"({"version":99})");
  EXPECT_EQ(r.http_rules, p.http_rules);
  EXPECT_EQ(r.asset_cache, AssetCacheSettings{});

  exec(db, "UPDATE session_profiles SET setup_json = '{'");
  EXPECT_TRUE(decode_first(db, session_profile_query, read_session_profile_row).starts_with("column 12 text: "));
  // Clearing setup_json removes the previous failure, so the image blocking mode is what gets
  // reported.
  exec(db, "UPDATE session_profiles SET setup_json = NULL, image_blocking_mode = 'ALL'");
  EXPECT_EQ(decode_first(db, session_profile_query, read_session_profile_row),
            "column 5 text: Unsupported image blocking mode \"ALL\"");
}

TEST_F(AgentProfileRows, ProxyRows) {
  exec(db, R"sql(INSERT INTO proxies(id, uuid, name, upstream_host, upstream_port, locale)
                 VALUES (1, 'a', 'one', 'h', 70000, NULL), (2, 'b', 'two', 'h', -1, 'en-US'), (3, 'c', 'three', 'h', 8080, NULL))sql");
  auto stmt = db.prepare(std::string(proxy_query) + " ORDER BY id");
  ASSERT_TRUE(stmt);
  std::vector<std::uint16_t> ports;
  while (*stmt->step()) {
    auto r = read_proxy_row(*stmt);
    ASSERT_TRUE(r) << r.error().message;
    ports.push_back(r->upstream_port);
  }
  // Ports outside the 16-bit range are read as 0 and do not fail the row. Plain truncation would
  // have turned 70000 into 4464.
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{0, 0, 8080}));

  exec(db, "UPDATE proxies SET locale = 'e' WHERE id = 2");
  auto again = db.prepare(std::string(proxy_query) + " WHERE id = 2");
  ASSERT_TRUE(again && *again->step());
  auto r = read_proxy_row(*again);
  ASSERT_FALSE(r);
  // The whole conversion record is compared. The locale is column 7 of this query but column 17 of
  // the browser profile query, so the index belongs to the query and not to the field.
  EXPECT_EQ(r.error().conversion,
            (kit::sqlite::ColumnConversion{7, kit::sqlite::Type::text, "Invalid stored proxy locale"}));
}

TEST_F(AgentProfileRows, LoadersWrapRowErrors) {
  exec(db, "UPDATE browser_profiles SET fingerprint_generation = -1");
  auto loaded = load_browser_profiles(db);
  ASSERT_FALSE(loaded);
  // The loader puts its own context in front and keeps the index and cause that the table above
  // reports as "column 14 integer".
  EXPECT_EQ(loaded.error().render_for_stderr(),
            "Could not read browser profile: Conversion error from type integer at index: 14, fingerprint generation "
            "cannot be negative");
}

}  // namespace
}  // namespace ilvo::models::agent
