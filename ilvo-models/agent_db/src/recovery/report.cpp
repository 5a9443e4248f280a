/*
 * Describes the outcome of a recovery as JSON and keeps a short status of it for the running
 * process. Issues are built through the factory functions and gathered in a report, which is
 * written out as an object. In the other direction, load_recovery_status picks one stored report,
 * reduces it to a status and places it in a process-wide slot, from which recovery_status hands
 * out copies. Until a load has succeeded, recovery_status has only an empty value to give.
 */
#include "ilvo/models/recovery/report.h"

#include "ilvo/models/recovery/tables.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/sync/poisonable.h"

namespace ilvo::models::recovery {

namespace {

using kit::json::Object;
using kit::json::Value;
using Action = RecoveryIssue::Action;

// The static local is set up once, on first use, and every caller shares that one slot.
kit::sync::Poisonable<std::optional<RecoveryStatus>>& status_slot() {
  // Never freed: readers may run while the process exits.
  static auto* slot = new kit::sync::Poisonable<std::optional<RecoveryStatus>>();
  return *slot;
}

Value stored_or_null(const Value* v) { return v ? *v : Value(); }

}  // namespace

// These strings become the "action" values in the report JSON, so changing one changes the output
// format. The switch has no default, which lets a compiler warn when a new action is left out.
std::string_view action_name(Action action) {
  switch (action) {
    case Action::quarantined_table:
      return "quarantined_table";
    case Action::recreated_table:
      return "recreated_table";
    case Action::quarantined_field:
      return "quarantined_field";
    case Action::quarantined_record:
      return "quarantined_record";
    case Action::reset_field:
      return "reset_field";
    case Action::recreated_record:
      return "recreated_record";
  }
  return "";
}

// An issue about a whole table has neither id nor field; to_value leaves both keys out for the
// table actions.
RecoveryIssue RecoveryIssue::for_table(std::string table, Action action, std::string reason) {
  return {std::move(table), Value(), "", action, std::move(reason)};
}
RecoveryIssue RecoveryIssue::for_field(std::string table, std::string field, std::string reason) {
  return {std::move(table), Value(), std::move(field), Action::quarantined_field, std::move(reason)};
}
RecoveryIssue RecoveryIssue::for_record(std::string table, Value id, Action action, std::string reason) {
  return {std::move(table), std::move(id), "", action, std::move(reason)};
}
RecoveryIssue RecoveryIssue::reset(std::string table, Value id, std::string field, std::string reason) {
  return {std::move(table), std::move(id), std::move(field), Action::reset_field, std::move(reason)};
}

// The action, not the content, decides which keys appear. A quarantined record whose id is unknown
// still gets "id" as null, while a recreated table has no "id" key at all.
Value RecoveryIssue::to_value() const {
  const bool has_id =
      action == Action::quarantined_record || action == Action::reset_field || action == Action::recreated_record;
  const bool has_field = action == Action::quarantined_field || action == Action::reset_field;
  Object o;
  o.insert_or_assign("table", table);
  if (has_id) o.insert_or_assign("id", id);
  if (has_field) o.insert_or_assign("field", field);
  o.insert_or_assign("action", action_name(action));
  o.insert_or_assign("reason", reason);
  return o;
}

// status_from_report looks up "backup_path", "report_path", "issues" and "retained" by these same
// names, so the two must change together. Issues keep the order in which they were reported.
Value RecoveryReport::to_value() const {
  Object retained_object;
  for (const auto& [table, count] : retained) retained_object.insert_or_assign(table, static_cast<long long>(count));
  kit::json::Array issue_values;
  issue_values.reserve(issues.size());
  for (const auto& issue : issues) issue_values.push_back(issue.to_value());
  Object o;
  o.insert_or_assign("source_version", static_cast<long long>(source_version));
  o.insert_or_assign("schema_version", static_cast<long long>(schema_version));
  o.insert_or_assign("backup_path", backup_path);
  o.insert_or_assign("report_path", report_path);
  o.insert_or_assign("retained", std::move(retained_object));
  o.insert_or_assign("issues", std::move(issue_values));
  return o;
}

std::string RecoveryReport::to_indented() const { return kit::json::to_indented(to_value()); }
std::string RecoveryReport::to_compact() const { return kit::json::to_compact(to_value()); }

Value RecoveryStatus::to_value() const {
  Object o;
  o.insert_or_assign("schema_version", 53);
  o.insert_or_assign("backup_path", backup_path);
  o.insert_or_assign("report_path", report_path);
  o.insert_or_assign("issue_count", static_cast<unsigned long long>(issue_count));
  o.insert_or_assign("retained_sessions", retained_sessions);
  return o;
}

// Tolerates an incomplete report: missing paths become null and an "issues" that is absent or not
// an array counts as 0. A missing "browser_sessions" count also becomes null, which stays distinct
// from a real count of 0.
RecoveryStatus status_from_report(const Value& report) {
  RecoveryStatus status;
  status.backup_path = stored_or_null(report.find("backup_path"));
  status.report_path = stored_or_null(report.find("report_path"));
  const Value* issues = report.find("issues");
  status.issue_count = issues && issues->is_array() ? issues->as_array().size() : 0;
  const Value* retained = report.find("retained");
  status.retained_sessions = stored_or_null(retained ? retained->find("browser_sessions") : nullptr);
  return status;
}

// Reports with issues sort first, then the newest, so a later report without issues doesn't hide
// an earlier one that has some: if report 3 lists two issues and report 4 none, 3 is chosen. A
// report without an issues array compares as NULL, which SQLite sorts last here.
Result<void> load_recovery_status(kit::sqlite::Connection& db) {
  auto text = db.query_one<std::string>(
      "SELECT report_json FROM recovery_reports ORDER BY (json_array_length(report_json, '$.issues') > 0) DESC, "
      "id DESC LIMIT 1");
  if (!text) return std::unexpected(recovery_error(text.error()));
  // Stays empty when no report is stored, and storing it then clears the slot. A query or parse
  // error returns before the slot is touched, so the previous status remains.
  std::optional<RecoveryStatus> status;
  if (*text) {
    Value report;
    kit::json::Error e;
    if (!kit::json::parse(**text, report, e)) return std::unexpected(Error::json(std::move(e)));
    status = status_from_report(report);
  }
  auto stored = status_slot().with([&](std::optional<RecoveryStatus>& slot) { slot = std::move(status); });
  if (!stored) return std::unexpected(Error::message("Database recovery status is unavailable"));
  return {};
}

// An error means the slot could not be read; an empty optional means no report was loaded. The
// status is copied inside the access, so the caller never holds a reference into the shared slot.
Result<std::optional<RecoveryStatus>> recovery_status() {
  auto copy = status_slot().with([](std::optional<RecoveryStatus>& slot) { return slot; });
  if (!copy) return std::unexpected(Error::message("Database recovery status is unavailable"));
  return *copy;
}

}  // namespace ilvo::models::recovery
