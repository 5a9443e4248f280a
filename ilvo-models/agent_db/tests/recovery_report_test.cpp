// Report and issue serialisations, and the status chosen from the stored
// reports.
#include <gtest/gtest.h>

#include "ilvo/models/recovery/report.h"
#include "kit/json/writer.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;
using Action = RecoveryIssue::Action;

// Fixes the JSON text of issues and reports, then checks which stored report becomes the recovery
// status. The status tests insert report JSON into recovery_reports, and load_recovery_status
// reads that table and fills a slot that recovery_status() returns without being given a database.
// Loading therefore has to come before reading, and the slot keeps its value between loads. A
// report with issues is preferred to a newer one without.
TEST(RecoveryReportForm, IssueKeysFollowTheirAction) {
  // Keys come in the order table, id, field, action, reason, and those an issue does not use are
  // left out. A record whose id is unknown is different: it keeps the key with the value null.
  const std::pair<RecoveryIssue, const char*> cases[] = {
      {RecoveryIssue::for_table("notes", Action::quarantined_table, "r"),
       R"({"table":"notes","action":"quarantined_table","reason":"r"})"},
      {RecoveryIssue::for_table("projects", Action::recreated_table, "r"),
       R"({"table":"projects","action":"recreated_table","reason":"r"})"},
      {RecoveryIssue::for_field("proxies", "old", "r"),
       R"({"table":"proxies","field":"old","action":"quarantined_field","reason":"r"})"},
      {RecoveryIssue::for_record("chat_messages", "m1", Action::quarantined_record, "r"),
       R"({"table":"chat_messages","id":"m1","action":"quarantined_record","reason":"r"})"},
      {RecoveryIssue::for_record("requests", kit::json::Value(), Action::quarantined_record, "r"),
       R"({"table":"requests","id":null,"action":"quarantined_record","reason":"r"})"},
      {RecoveryIssue::reset("workspace", 1, "selected_session_id", "r"),
       R"({"table":"workspace","id":1,"field":"selected_session_id","action":"reset_field","reason":"r"})"},
      {RecoveryIssue::for_record("workspace", 1, Action::recreated_record, "r"),
       R"({"table":"workspace","id":1,"action":"recreated_record","reason":"r"})"},
  };
  for (const auto& [issue, json] : cases) EXPECT_EQ(kit::json::to_compact(issue.to_value()), json);
}

TEST(RecoveryReportForm, ReportKeysAndBothForms) {
  RecoveryReport report{52, 53, "/d/R/x/original.sqlite3", "/d/R/x/report.json", {{"providers", 0}, {"registry", 1}},
                        {}};
  // A count of 0 and an empty issue list are written out, not dropped.
  EXPECT_EQ(report.to_compact(),
            R"({"source_version":52,"schema_version":53,"backup_path":"/d/R/x/original.sqlite3",)"
            R"("report_path":"/d/R/x/report.json","retained":{"providers":0,"registry":1},"issues":[]})");
  // The indented form uses two spaces, keeps the empty list as "[]" and ends without a newline.
  EXPECT_EQ(report.to_indented(),
            "{\n  \"source_version\": 52,\n  \"schema_version\": 53,\n  \"backup_path\": \"/d/R/x/original.sqlite3\",\n"
            "  \"report_path\": \"/d/R/x/report.json\",\n  \"retained\": {\n    \"providers\": 0,\n"
            "    \"registry\": 1\n  },\n  \"issues\": []\n}");
}

class RecoveryStatusChoice : public ::testing::Test {
 protected:
  kit::sqlite::Connection db = new_database();
  // The tests treat the order of insertion as age, so the report stored last is the newest.
  void store(const std::string& json) {
    auto r = db.execute("INSERT INTO recovery_reports (report_json) VALUES (?1)", json);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Loads and then reads the slot. An empty result means that loading worked but left no report to
  // show.
  std::optional<std::string> status() {
    auto r = load_recovery_status(db);
    EXPECT_TRUE(r) << r.error().render_for_stderr();
    auto s = recovery_status();
    EXPECT_TRUE(s);
    if (!*s) return std::nullopt;
    return kit::json::to_compact((*s)->to_value());
  }
};

TEST_F(RecoveryStatusChoice, TheNewestReportWithIssuesWins) {
  store(R"({"backup_path":"/old","report_path":"/old.json","retained":{"browser_sessions":4},"issues":[1,2,3]})");
  store(R"({"backup_path":"/new","report_path":"/new.json","retained":{"browser_sessions":5},"issues":[]})");
  // The issue count is the length of the array, 3, and retained_sessions is the browser_sessions
  // count of the same report, 4. The stored text has no schema_version; the status supplies it.
  EXPECT_EQ(status(), R"({"schema_version":53,"backup_path":"/old","report_path":"/old.json","issue_count":3,)"
                      R"("retained_sessions":4})");
}

TEST_F(RecoveryStatusChoice, OnlyCleanReportsGiveTheNewest) {
  store(R"({"backup_path":"/a","issues":[]})");
  store(R"({"backup_path":"/b","issues":"many"})");
  // An "issues" value that is not an array counts as 0 issues, so this report passes as clean. Its
  // absent path and counts become null.
  EXPECT_EQ(status(), R"({"schema_version":53,"backup_path":"/b","report_path":null,"issue_count":0,)"
                      R"("retained_sessions":null})");
}

TEST_F(RecoveryStatusChoice, NoReportEmptiesTheSlot) {
  store(R"({"issues":[1]})");
  // Fills the slot first, so that the empty result below shows a value being removed.
  ASSERT_TRUE(status());
  exec(db, "DELETE FROM recovery_reports");
  EXPECT_EQ(status(), std::nullopt);
}

TEST_F(RecoveryStatusChoice, AnUnreadableReportKeepsTheSlot) {
  store(R"({"backup_path":"/kept","issues":[]})");
  ASSERT_TRUE(status());
  // SQLite's JSON functions accept it; the reader refuses nesting deeper
  // than 128 levels.
  store(R"({"issues":[1],"deep":)" + std::string(200, '[') + std::string(200, ']') + "}");
  // Called directly because status() expects loading to succeed.
  auto r = load_recovery_status(db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get_if<Error::Json>());
  // The failed load left the earlier report in the slot instead of emptying it.
  EXPECT_EQ(kit::json::to_compact((*recovery_status())->backup_path), R"("/kept")");
}

}  // namespace
}  // namespace ilvo::models::recovery
