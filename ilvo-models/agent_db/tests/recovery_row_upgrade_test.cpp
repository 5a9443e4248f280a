// Rows of older backups brought up to the current columns, their unusable
// optional metadata cleared, and the saved-tab preview of old sessions.
#include <gtest/gtest.h>

#include "ilvo/models/fingerprint/builtin.h"
#include "ilvo/models/fingerprint/profile.h"
#include "ilvo/models/recovery/row_upgrade.h"
#include "ilvo/models/recovery/row_validation.h"
#include "kit/json/writer.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;

// Brings single rows of older backups up to the current columns and checks the outcome value by
// value. A row is a map from column to value that upgrade_legacy_row changes in place; it returns
// nothing when the row is usable and a reason when it must be refused. The version passed in
// decides which rules apply, so the same row can be rewritten at one version and left alone at the
// next. The last tests cover the two steps beside it, clearing bad optional metadata and
// validating a row, the second of which leaves the row untouched.
RowValue text(std::string s) { return s; }
RowValue integer(std::int64_t i) { return i; }
const RowValue null{std::monostate{}};

// A fixed time, so that the update stamp written by the fingerprint upgrade can be compared
// exactly.
constexpr std::int64_t now = 1'800'000'000;

std::optional<std::string> upgrade(RowValues& row, std::string_view table, std::int64_t version) {
  return upgrade_legacy_row(row, table, version, now);
}

// The built-in profile as stored by a build of Chrome 151.
std::string chrome_151_fingerprint() {
  // Starting from the built-in profile keeps the other fields valid, so the browser version is the
  // one thing that makes it old.
  auto value = fingerprint::fingerprint_profile_to_value(fingerprint::builtin_fingerprint_profile());
  auto& o = value.as_object();
  // Copied out, because the entry is overwritten below and the old text is still needed to find
  // its place in the user agent.
  const std::string current = o.find("browser_version")->as_string();
  std::string agent = o.find("user_agent")->as_string();
  // The 7 is the length of "Chrome/". Version and user agent have to change together, since the
  // upgrade refuses a profile in which they disagree.
  agent.replace(agent.find("Chrome/" + current), 7 + current.size(), "Chrome/151.0.7000.1");
  o.insert_or_assign("browser_version", "151.0.7000.1");
  o.insert_or_assign("user_agent", agent);
  return kit::json::to_compact(value);
}

TEST(RecoveryRowUpgrade, HistoricalGroupIdentities) {
  // Only the columns listed in `expected` are compared; others the upgrade adds do not matter to a
  // case.
  struct Case {
    RowValues row;
    std::string_view table;
    std::int64_t version;
    std::optional<std::string> reason;
    RowValues expected;  // the columns to compare
  };
  // Up to 39, "Session7", "group7" and " group007 " all become "Group7": spaces, letter case and
  // leading zeros are dropped. An old "Session" name also becomes the storage_id, replacing what
  // was there; a "group" name keeps an existing storage_id and otherwise stores its original text.
  // Text of another form is refused, a value that is not text is left for later checks, and from
  // 40 on nothing is rewritten.
  const Case cases[] = {
      {{{"session_id", text("Session7")}, {"storage_id", text("kept?")}},
       "browser_profiles",
       39,
       std::nullopt,
       {{"session_id", text("Group7")}, {"storage_id", text("Session7")}}},
      {{{"session_id", text("group7")}, {"storage_id", text("Tab-old")}},
       "browser_profiles",
       39,
       std::nullopt,
       {{"session_id", text("Group7")}, {"storage_id", text("Tab-old")}}},
      {{{"session_id", text(" group007 ")}},
       "browser_profiles",
       39,
       std::nullopt,
       {{"session_id", text("Group7")}, {"storage_id", text(" group007 ")}}},
      {{{"session_id", text("session3")}}, "chat_conversations", 20, std::nullopt, {{"session_id", text("Group3")}}},
      {{{"selected_session_id", text("Group2")}},
       "workspace",
       15,
       std::nullopt,
       {{"selected_session_id", text("Group2")}, {"projects_json", text("{}")}, {"global_chat_json", text("{}")}}},
      {{{"session_id", text("Tab 4")}}, "workspace_sessions", 39, "Invalid historical group identity", {}},
      {{{"session_id", integer(4)}}, "browser_profiles", 39, std::nullopt, {{"session_id", integer(4)}}},
      {{{"session_id", text("Session7")}}, "browser_profiles", 40, std::nullopt, {{"session_id", text("Session7")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.version));
    // The upgrade edits its argument, so it gets a copy of the constant case.
    RowValues row = c.row;
    EXPECT_EQ(upgrade(row, c.table, c.version), c.reason);
    for (const auto& [column, value] : c.expected) EXPECT_EQ(row.at(column), value) << column;
  }
}

TEST(RecoveryRowUpgrade, LegacyProxyColumns) {
  struct Case {
    std::int64_t version;
    RowValues row;
    std::string result;  // the reason, or the provider_json written
  };
  // The enable setting must be the integer 0 or 1; 2 and the text "1" are refused. Enabling both
  // providers is a conflict. The broken bright_data_json "[" is an error at 10 but goes unnoticed
  // at 8, where the column is not read.
  const Case cases[] = {
      {12,
       {{"oxylabs_enabled", integer(1)},
        {"bright_data_json", text(R"({"enabled":true})")},
        {"oxylabs_location_parameter", null},
        {"oxylabs_location_value", null}},
       "Invalid or conflicting provider settings"},
      {12, {{"oxylabs_enabled", integer(2)}}, "Invalid Oxylabs enable setting"},
      {12, {{"oxylabs_enabled", text("1")}}, "Invalid Oxylabs enable setting"},
      {10, {{"oxylabs_enabled", integer(0)}}, "Invalid or missing bright_data_json"},
      {10, {{"oxylabs_enabled", integer(0)}, {"bright_data_json", text("[")}}, "Invalid Bright Data settings"},
      {8,
       {{"oxylabs_enabled", integer(0)},
        {"bright_data_json", text("[")},
        {"oxylabs_location_parameter", null},
        {"oxylabs_location_value", null}},
       R"({"mode":"standard",)"},
      {12,
       {{"oxylabs_enabled", integer(0)}, {"bright_data_json", text("{}")}, {"oxylabs_location_parameter", integer(1)}},
       "Invalid or missing oxylabs_location_parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    RowValues row = c.row;
    auto reason = upgrade(row, "proxies", c.version);
    // One field serves both outcomes: it must equal the reason of a refused row, or else be the
    // start of the provider_json written. A case that ends the other way fails either comparison.
    if (reason)
      EXPECT_EQ(*reason, c.result);
    else
      EXPECT_TRUE(std::get<std::string>(row.at("provider_json")).starts_with(c.result));
  }
  RowValues row{
      {"oxylabs_enabled", integer(0)}, {"oxylabs_location_parameter", null}, {"oxylabs_location_value", null}};
  // Version 7 needs no bright_data_json, and the columns that came later are filled with their
  // defaults.
  ASSERT_EQ(upgrade(row, "proxies", 7), std::nullopt);
  EXPECT_EQ(row.at("tls_json"), text(R"({"mode":"system"})"));
  EXPECT_EQ(row.at("detect_exit_locale"), integer(0));
  EXPECT_EQ(row.at("locale"), null);
}

TEST(RecoveryRowUpgrade, BrowserProfileProxySessions) {
  // At 10 the old session column is required, and its absence refuses the row.
  RowValues v10{{"session_id", text("Group1")}};
  EXPECT_EQ(upgrade(v10, "browser_profiles", 10), "Missing proxy session identity");

  RowValues v10_with{{"session_id", text("Group1")}, {"oxylabs_session_id", integer(3)}};
  EXPECT_EQ(upgrade(v10_with, "browser_profiles", 10), std::nullopt);
  // The value moves to the new column as it is, an integer here, without being turned into text.
  EXPECT_EQ(v10_with.at("proxy_session_id"), integer(3));

  RowValues v5{{"session_id", text("Group1")}};
  // At 5 a missing session is normal: the column becomes null and the row is accepted.
  EXPECT_EQ(upgrade(v5, "browser_profiles", 5), std::nullopt);
  EXPECT_EQ(v5.at("proxy_session_id"), null);
  EXPECT_EQ(v5.at("proxy_keepalive_enabled"), integer(0));
  EXPECT_EQ(v5.at("project_id"), text("ProjectDefault"));

  RowValues v36{{"session_id", text("Group1")}, {"proxy_session_id", text("sticky")}};
  EXPECT_EQ(upgrade(v36, "browser_profiles", 36), std::nullopt);
  // The age of a session from version 36 is unknown, so its times are 0 and it is marked invalid
  // with a reason, while its id is kept.
  EXPECT_EQ(v36.at("proxy_session_state_json"), text(R"({"session_id":"sticky","started_at":0,"last_activity_at":0,)"
                                                     R"("invalid_reason":"unknown_session_lifetime"})"));
  EXPECT_EQ(v36.at("http_rules_json"), text("[]"));

  RowValues v36_without{{"session_id", text("Group1")}};
  EXPECT_EQ(upgrade(v36_without, "browser_profiles", 36), std::nullopt);
  // Without a session there is no state to describe, so the column is null rather than an object
  // with empty fields.
  EXPECT_EQ(v36_without.at("proxy_session_state_json"), null);
}

TEST(RecoveryRowUpgrade, ChromeVersionUpgrade) {
  const std::string old = chrome_151_fingerprint();
  const std::string current = fingerprint::builtin_fingerprint_profile().browser_version;

  RowValues profile{{"session_id", text("Group1")},
                    {"oxylabs_session_id", null},
                    {"fingerprint_profile_json", text(old)},
                    {"fingerprint_generation", integer(4)}};
  ASSERT_EQ(upgrade(profile, "browser_profiles", 6), std::nullopt);
  // Both places that name the version must have changed, and the search for the old number shows
  // that no copy is left.
  const auto stored = std::get<std::string>(profile.at("fingerprint_profile_json"));
  EXPECT_NE(stored.find("\"browser_version\":\"" + current + "\""), std::string::npos);
  EXPECT_NE(stored.find("Chrome/" + current), std::string::npos);
  EXPECT_EQ(stored.find("151.0.7000.1"), std::string::npos);
  // A changed fingerprint counts as a new generation, 4 to 5, stamped with the time passed in.
  EXPECT_EQ(profile.at("fingerprint_generation"), integer(5));
  EXPECT_EQ(profile.at("fingerprint_updated_at"), integer(now));

  // The generation is already the largest 64-bit integer, so adding 1 would overflow; the row is
  // refused instead.
  RowValues full{{"session_id", text("Group1")},
                 {"oxylabs_session_id", null},
                 {"fingerprint_profile_json", text(old)},
                 {"fingerprint_generation", integer(INT64_MAX)}};
  EXPECT_EQ(upgrade(full, "browser_profiles", 6), "Fingerprint generation overflow");

  RowValues session{{"fingerprint_profile_json", text(old)}};
  ASSERT_EQ(upgrade(session, "session_profiles", 6), std::nullopt);
  // Session profiles take the new fingerprint but do not gain a generation column.
  EXPECT_EQ(session.count("fingerprint_generation"), 0u);
  EXPECT_NE(std::get<std::string>(session.at("fingerprint_profile_json")).find(current), std::string::npos);

  // The version says 151 and the user agent 150. Refusing the row avoids guessing which of the two
  // is right.
  RowValues mismatch{
      {"fingerprint_profile_json", text(R"({"browser_version":"151.0.1.2","user_agent":"Mozilla Chrome/150.0.0.0"})")}};
  EXPECT_EQ(upgrade(mismatch, "session_profiles", 6), "Fingerprint browser version does not match user agent");
  RowValues no_agent{{"fingerprint_profile_json", text(R"({"browser_version":"151.0.1.2"})")}};
  EXPECT_EQ(upgrade(no_agent, "session_profiles", 6), "Invalid fingerprint user agent");
  // A version with three parts is not refused at 33, even though the user agent is missing here as
  // well.
  RowValues other{{"fingerprint_profile_json", text(R"({"browser_version":"151.0.1"})")}};
  EXPECT_EQ(upgrade(other, "session_profiles", 33), std::nullopt);
  RowValues broken{{"fingerprint_profile_json", text("{")}};
  EXPECT_EQ(upgrade(broken, "session_profiles", 6), "Invalid fingerprint JSON");
}

TEST(RecoveryRowUpgrade, CurrentRowsPassUnchanged) {
  auto db = sound_database();
  for (auto table : recovery_tables) {
    RowValues row = first_row(db, table);
    // The copy is needed because the upgrade would change the row itself; the comparison then
    // covers columns added as well as values altered.
    const RowValues before = row;
    EXPECT_EQ(upgrade(row, table, 53), std::nullopt) << table;
    EXPECT_EQ(row, before) << table;
  }
}

TEST(RecoveryRowUpgrade, ClearsUnusableOptionalMetadata) {
  auto db = sound_database();
  const auto columns = columns_of(db, "workspace_sessions");
  RowValues row = first_row(db, "workspace_sessions");
  row.insert_or_assign("last_opened_at", integer(17));
  // A column missing from the row is treated like an unusable value and is listed as cleared too.
  row.erase("selected_conversation_id");
  row.insert_or_assign("scroll_message_id", text("not-a-uuid"));
  std::vector<std::string> cleared;
  clear_invalid_optional_metadata(row, columns, cleared);
  // The first by its own rule, then in column order.
  EXPECT_EQ(cleared, (std::vector<std::string>{"scroll_message_id", "selected_conversation_id", "last_opened_at"}));
  EXPECT_EQ(row.at("last_opened_at"), null);
  EXPECT_EQ(row.at("scroll_message_id"), null);

  RowValues message = first_row(db, "chat_messages");
  message.insert_or_assign("scroll_message_id", text(message_id));
  // Emptied so that the check below sees this call alone.
  cleared.clear();
  // The value is a well-formed message id, so there is nothing to clear.
  clear_invalid_optional_metadata(message, columns_of(db, "chat_messages"), cleared);
  EXPECT_TRUE(cleared.empty());
}

TEST(RecoveryRowUpgrade, OldSavedTabsAreCheckedAsTheyWillBeConverted) {
  auto db = sound_database();
  const auto columns = columns_of(db, "workspace_sessions");
  RowValues row = first_row(db, "workspace_sessions");
  // At 39 ids such as "t1", or none at all, are accepted because conversion will replace them. An
  // entry that is not an object, or text that is not JSON, cannot be converted and is refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"pageTabs":[{"id":"t1","sessionNumber":7},{"id":"t2"}],"selectedPageTabID":"t2"})", std::nullopt},
      {R"({"pageTabs":[{"sessionNumber":7}]})", std::nullopt},
      {R"({"pageTabs":[{"id":"t1"},5]})", "Invalid saved tab"},
      {"{", "Invalid saved tabs"},
  };
  for (const auto& [tabs, reason] : cases) {
    SCOPED_TRACE(tabs);
    row.insert_or_assign("page_tabs_json", text(tabs));
    const RowValues before = row;
    EXPECT_EQ(validate_imported_row(row, columns, "workspace_sessions", 39), reason);
    // The conversion is tried out for the check only; the row keeps its old tabs.
    EXPECT_EQ(row, before);
  }
  // From 40 on the tabs are read as stored: "t1" is no session id.
  row.insert_or_assign("page_tabs_json", text(R"({"pageTabs":[{"id":"t1"}],"selectedPageTabID":"t1"})"));
  // The result is the reason for refusal, so a true value here means that the row was refused.
  EXPECT_TRUE(validate_imported_row(row, columns, "workspace_sessions", 40));
}

}  // namespace
}  // namespace ilvo::models::recovery
