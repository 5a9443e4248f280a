// What a recovery run leaves behind: the report (as `report.json` beside the
// backup and as a row of `recovery_reports`), its issues, and the recovery
// status the process keeps after its first opening.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ilvo/models/error.h"
#include "kit/json/value.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::recovery {

// One record, field or table that was not carried over unchanged. Each
// action has a fixed key set, written in the order table, id, field, action,
// reason.
struct RecoveryIssue {
  enum class Action {
    quarantined_table,
    recreated_table,
    quarantined_field,
    quarantined_record,
    reset_field,
    recreated_record
  };

  std::string table;
  kit::json::Value id;  // number, string or null; written only for record actions
  std::string field;    // written only for the field actions
  Action action = Action::quarantined_record;
  std::string reason;

  static RecoveryIssue for_table(std::string table, Action action, std::string reason);
  static RecoveryIssue for_field(std::string table, std::string field, std::string reason);
  static RecoveryIssue for_record(std::string table, kit::json::Value id, Action action, std::string reason);
  static RecoveryIssue reset(std::string table, kit::json::Value id, std::string field, std::string reason);

  kit::json::Value to_value() const;
  friend bool operator==(const RecoveryIssue&, const RecoveryIssue&) = default;
};

std::string_view action_name(RecoveryIssue::Action action);

struct RecoveryReport {
  std::int64_t source_version = 0;
  std::int64_t schema_version = 53;
  std::string backup_path;
  std::string report_path;
  std::vector<std::pair<std::string, std::int64_t>> retained;  // recovery tables but recovery_reports, in order
  std::vector<RecoveryIssue> issues;

  kit::json::Value to_value() const;
  std::string to_indented() const;  // report.json
  std::string to_compact() const;   // recovery_reports.report_json
};

// The recovery status: the telling report's paths and counts, as stored.
struct RecoveryStatus {
  kit::json::Value backup_path;        // null when absent
  kit::json::Value report_path;        // null when absent
  std::uint64_t issue_count = 0;       // 0 unless `issues` is an array
  kit::json::Value retained_sessions;  // retained.browser_sessions, or null

  // {schema_version: 53, backup_path, report_path, issue_count, retained_sessions}
  kit::json::Value to_value() const;
  friend bool operator==(const RecoveryStatus&, const RecoveryStatus&) = default;
};

// The status built from one stored report object.
RecoveryStatus status_from_report(const kit::json::Value& report);

// Picks the newest report listing an issue (else the newest report) and puts
// its status into the process-wide slot (none when there is no report).
Result<void> load_recovery_status(kit::sqlite::Connection& db);

// A copy of the process-wide status, taken under its lock.
Result<std::optional<RecoveryStatus>> recovery_status();

}  // namespace ilvo::models::recovery
