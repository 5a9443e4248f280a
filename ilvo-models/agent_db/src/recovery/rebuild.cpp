#include "ilvo/models/recovery/rebuild.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/projects.h"
#include "ilvo/models/agent/sessions.h"
#include "ilvo/models/clock.h"
#include "ilvo/models/proxy/provider_options.h"
#include "ilvo/models/recovery/repair.h"
#include "ilvo/models/recovery/row_upgrade.h"
#include "ilvo/models/recovery/row_validation.h"
#include "ilvo/models/recovery/salvage.h"
#include "ilvo/models/recovery/tables.h"
#include "ilvo/models/workspace/chats.h"
#include "ilvo/models/workspace/records.h"
#include "ilvo/models/workspace/validate.h"

namespace ilvo::models::recovery {

namespace {

using kit::json::Value;
using kit::sqlite::Connection;
using Action = RecoveryIssue::Action;

constexpr std::string_view reason_reference =
    "Referenced record could not be recovered; network settings were not changed";
constexpr std::string_view reason_constraint =
    "Record violates a current schema constraint or duplicates an earlier identity";
constexpr std::string_view reason_reset = "Invalid optional metadata cleared; original value preserved in backup";
constexpr std::string_view reason_project = "Project was not recovered; the group moved to the default project";

// The version from which each table exists in every backup.
std::int64_t table_since(std::string_view table) {
  static const std::map<std::string_view, std::int64_t> since{
      {"providers", 30},          {"registry", 30},        {"provider_migrations", 30},
      {"model_locations", 30},    {"proxies", 3},          {"session_profiles", 3},
      {"projects", 48},           {"browser_profiles", 3}, {"browser_sessions", 40},
      {"archived_sessions", 53},  {"requests", 3},         {"events", 3},
      {"recovery_reports", 14},   {"workspace", 15},       {"workspace_sessions", 15},
      {"chat_conversations", 15}, {"chat_messages", 15}};
  return since.at(table);
}

// Dropped or replaced columns that older backups carry by right.
bool is_legacy_column(std::string_view table, std::string_view column, std::int64_t version) {
  if (table == "proxies") {
    if (column == "oxylabs_enabled" || column == "bright_data_json" || column == "oxylabs_location_value" ||
        column == "oxylabs_location_parameter")
      return version <= 12;
    if (column == "oxylabs_session_id") return version <= 5;
  }
  if (table == "browser_profiles") {
    if (column == "group_name") return version <= 45;
    if (column == "oxylabs_session_id") return version <= 12;
  }
  if (table == "browser_profiles" || table == "session_profiles") {
    if (column == "unique_user_agent_per_request") return version <= 38;
    // The row upgrade itself drops this column up to 37: carrying it is
    // expected, not a loss to report.
    if (column == "http_rotation_rules_json") return version <= 37;
  }
  return false;
}

std::string unreadable_reason(const UnreadableRows& rows) {
  constexpr std::string_view kept = "could not be read (a damaged page); they remain in the original backup";
  if (rows.after && rows.before)
    return fmt::format("Rows after rowid {} and before rowid {} {}", *rows.after, *rows.before, kept);
  if (rows.after) return fmt::format("Rows after rowid {} {}", *rows.after, kept);
  if (rows.before) return fmt::format("Rows before rowid {} {}", *rows.before, kept);
  return fmt::format("The table's rows {}", kept);
}

Value record_identity(const RowValues& row) {
  auto it = row.find("id");
  if (it == row.end()) it = row.find("session_id");
  if (it == row.end()) return Value();
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return Value(static_cast<long long>(*i));
  if (const auto* s = std::get_if<std::string>(&it->second)) return Value(*s);
  return Value();
}

Result<std::set<std::string>> table_names(Connection& db) {
  auto st = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!st) return std::unexpected(recovery_error(st.error()));
  std::set<std::string> names;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    if (!*more) return names;
    auto name = st->get<std::string>(0);
    if (!name) return std::unexpected(recovery_error(name.error()));
    names.insert(std::move(*name));
  }
}

// The value of each declared DEFAULT of the target table, evaluated once.
Result<std::map<std::string, RowValue, std::less<>>> column_defaults(Connection& target,
                                                                     const std::vector<ColumnInfo>& columns) {
  std::map<std::string, RowValue, std::less<>> defaults;
  for (const auto& c : columns) {
    if (!c.default_sql) {
      defaults.emplace(c.name, std::monostate{});
      continue;
    }
    auto st = target.prepare("SELECT " + *c.default_sql);
    if (!st) return std::unexpected(recovery_error(st.error()));
    auto more = st->step();
    if (!more) return std::unexpected(recovery_error(more.error()));
    auto values = read_row_values(*st, {c.name});
    if (!values) return std::unexpected(values.error());
    defaults.emplace(c.name, std::move(values->begin()->second));
  }
  return defaults;
}

// Old profiles of an Oxylabs proxy get a fresh sticky session.
Result<void> assign_old_proxy_session(Connection& target, RowValues& row) {
  auto it = row.find("proxy_id");
  const auto* proxy_id = it == row.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
  if (!proxy_id) return {};
  auto text =
      target.query_one<std::optional<std::string>>("SELECT provider_json FROM proxies WHERE id = ?1", *proxy_id);
  if (!text) return std::unexpected(recovery_error(text.error()));
  if (!*text || !**text) return {};
  auto options = proxy::parse_provider_options(***text);
  if (options && proxy::oxylabs_options(*options).enabled)
    row.insert_or_assign("proxy_session_id", unique_name_suffix());
  return {};
}

// The upgrade of every version up to 51 drops the sticky session of
// profiles behind a Webshare Proxy Server (their proxy rows are upgraded the
// same way).
Result<void> clear_proxy_server_session(Connection& target, RowValues& row) {
  auto it = row.find("proxy_id");
  const auto* proxy_id = it == row.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
  if (!proxy_id) return {};
  auto hit = target.query_one<std::int64_t>(
      "SELECT json_extract(provider_json,'$.mode')='webshare' AND "
      "json_extract(provider_json,'$.targeting.product')='proxy_server' FROM proxies WHERE id = ?1",
      *proxy_id);
  if (!hit) return std::unexpected(recovery_error(hit.error()));
  if (hit->value_or(0) == 1) row.insert_or_assign("proxy_session_id", std::monostate{});
  return {};
}

// A default connection whose provider did not survive is cleared, as the
// foreign key's ON DELETE SET NULL would have done.
Result<void> reset_missing_default_connection(Connection& target, RowValues& row, std::vector<RecoveryIssue>& issues) {
  auto it = row.find("default_connection_id");
  const auto* id = it == row.end() ? nullptr : std::get_if<std::string>(&it->second);
  if (!id) return {};
  auto found = target.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM providers WHERE id = ?1)", *id);
  if (!found) return std::unexpected(recovery_error(found.error()));
  if (found->value_or(0) != 0) return {};
  it->second = std::monostate{};
  issues.push_back(
      RecoveryIssue::reset("registry", record_identity(row), "default_connection_id", std::string(reason_reset)));
  return {};
}

// Ids the workspace validation wants unique across the whole workspace,
// lower-cased, as carried so far.
struct CarriedIds {
  std::set<std::string> tabs;
  std::set<std::string> conversations;  // of the JSON chats
  std::set<std::string> messages;       // of the JSON chats
};

struct TableCopy {
  std::string_view table;
  std::vector<ColumnInfo> columns;
  std::map<std::string, RowValue, std::less<>> defaults;
  CarriedIds* carried;
  ReferenceResolver* references;
  RowInserter* inserter;
};

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

const std::string* text_column(const RowValues& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : std::get_if<std::string>(&it->second);
}

void carry_chat(const workspace::WorkspaceGlobalChat& chat, CarriedIds& carried) {
  for (const auto& c : chat.chats.conversations) {
    carried.conversations.insert(ascii_lower(c.id));
    for (const auto& m : c.messages) carried.messages.insert(ascii_lower(m.id));
  }
}

// The conversations and messages of the workspace row's JSON chats: the
// global chat and the chat of every project the projects table kept.
Result<void> carry_json_chats(Connection& target, const RowValues& row, CarriedIds& carried) {
  if (const auto* text = text_column(row, "global_chat_json"))
    if (auto chat = workspace::parse_workspace_global_chat(*text)) carry_chat(*chat, carried);
  const auto* text = text_column(row, "projects_json");
  if (!text) return {};
  auto projects = workspace::parse_workspace_projects(*text);
  if (!projects) return {};
  for (const auto& project : projects->projects) {
    auto kept = target.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1)", project.id);
    if (!kept) return std::unexpected(recovery_error(kept.error()));
    if (kept->value_or(0) != 0) carry_chat(project.chat, carried);
  }
  return {};
}

// The page tab ids of a workspace session row, lower-cased: the workspace
// validation wants them unique across all sessions, letter case ignored.
std::vector<std::string> page_tab_ids(const RowValues& row) {
  std::vector<std::string> ids;
  const auto* text = text_column(row, "page_tabs_json");
  auto pages = text ? parse_json_text(*text) : std::nullopt;
  const Value* tabs = pages ? pages->find("pageTabs") : nullptr;
  if (!tabs || !tabs->is_array()) return ids;
  for (const auto& tab : tabs->as_array()) {
    const Value* id = tab.find("id");
    if (id && id->is_string()) ids.push_back(ascii_lower(id->as_string()));
  }
  return ids;
}

// A project of the workspace record that the workspace rules refuse beside
// the projects kept before it (a name past 512 bytes, an id given twice, a
// record that does not read) is set aside on its own and named under
// `projects`; the global chat and the other projects stay. A selection of a
// project set aside falls back, as the workspace loading makes it fall
// back, to the default project.
void set_aside_refused_projects(RowValues& row, std::vector<RecoveryIssue>& issues) {
  auto it = row.find("projects_json");
  const auto* text = it == row.end() ? nullptr : std::get_if<std::string>(&it->second);
  auto record = text ? parse_json_text(*text) : std::nullopt;
  Value* projects = record && record->is_object() ? record->as_object().find("projects") : nullptr;
  if (!projects || !projects->if_array()) return;
  kit::json::Array kept;
  // Each project is read alone and judged beside those kept before it, so
  // a record of many projects costs each one once.
  workspace::ProjectAdmission admission;
  for (auto& project : projects->as_array()) {
    std::string reason;
    auto read = workspace::parse_workspace_projects(
        kit::json::to_text(Value(kit::json::Object{{"projects", kit::json::Array{project}}})));
    if (!read) {
      reason = read.error().to_string();
    } else {
      for (auto& p : read->projects)
        if (auto valid = admission.admit(workspace::project_state(std::move(p))); !valid && reason.empty())
          reason = valid.error().render_for_stderr();
    }
    if (reason.empty()) {
      kept.push_back(std::move(project));
      continue;
    }
    const Value* id = project.is_object() ? project.as_object().find("id") : nullptr;
    issues.push_back(RecoveryIssue::for_record("projects", id && id->is_string() ? *id : Value(),
                                               Action::quarantined_record, std::move(reason)));
  }
  if (kept.size() == projects->as_array().size()) return;
  *projects = Value(std::move(kept));
  auto& object = record->as_object();
  if (const Value* selected = object.find("selectedProjectID"); selected && selected->is_string()) {
    const bool still_kept = std::any_of(projects->as_array().begin(), projects->as_array().end(), [&](const Value& p) {
      const Value* id = p.is_object() ? p.as_object().find("id") : nullptr;
      return id && *id == *selected;
    });
    if (!still_kept) object.erase_ordered("selectedProjectID");
  }
  it->second = kit::json::to_text(*record);
}

Result<void> copy_row(Connection& target, const TableCopy& t, RowValues row, std::int64_t version,
                      std::vector<RecoveryIssue>& issues) {
  const Value identity = record_identity(row);
  auto quarantine = [&](std::string reason) -> Result<void> {
    issues.push_back(
        RecoveryIssue::for_record(std::string(t.table), identity, Action::quarantined_record, std::move(reason)));
    return {};
  };
  if (t.table == "browser_profiles" && version <= 5)
    if (auto r = assign_old_proxy_session(target, row); !r) return r;
  if (t.table == "browser_profiles" && version <= 51)
    if (auto r = clear_proxy_server_session(target, row); !r) return r;
  if (auto reason = upgrade_legacy_row(row, t.table, version)) return quarantine(std::move(*reason));
  // A column added after the source version takes its declared default,
  // as an ALTER TABLE ADD COLUMN would have given it.
  for (const auto& [name, value] : t.defaults) row.try_emplace(name, value);
  // A group whose project was not carried (its row refused, say) moves to
  // the default project with its sessions and chats, as a project the
  // import sets aside below 48 leaves its groups there.
  bool moved_to_default_project = false;
  if (t.table == "browser_profiles")
    if (const auto* project = text_column(row, "project_id"); project && *project != agent::default_project_id) {
      auto found = t.references->project_resolves(*project);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        row.insert_or_assign("project_id", std::string(agent::default_project_id));
        moved_to_default_project = true;
      }
    }
  if (t.table == "workspace") set_aside_refused_projects(row, issues);
  std::vector<std::string> cleared;
  clear_invalid_optional_metadata(row, t.columns, cleared);
  if (auto reason = validate_imported_row(row, t.columns, t.table, version)) return quarantine(std::move(*reason));
  if (t.table == "registry")
    if (auto r = reset_missing_default_connection(target, row, issues); !r) return r;
  auto resolved = t.references->resolves(t.table, row);
  if (!resolved) return std::unexpected(resolved.error());
  if (!*resolved) return quarantine(std::string(reason_reference));
  // A later row repeating a tab, conversation or message id already carried
  // would fail the final validation at every start; it stays in the backup
  // instead. (Up to 39 the tab-session migration gives every tab a new
  // unique id; rows repeating rows are refused by the tables' own keys.)
  std::vector<std::string> tabs;
  if (t.table == "workspace_sessions" && version >= 40) {
    tabs = page_tab_ids(row);
    for (const auto& id : tabs)
      if (t.carried->tabs.contains(id)) return quarantine(std::string(reason_constraint));
  }
  if (t.table == "chat_conversations" || t.table == "chat_messages") {
    const auto& seen = t.table == "chat_conversations" ? t.carried->conversations : t.carried->messages;
    if (const auto* id = text_column(row, "id"); id && seen.contains(ascii_lower(*id)))
      return quarantine(std::string(reason_constraint));
  }
  auto inserted = t.inserter->insert(row);
  if (!inserted) {
    if (inserted.error().constraint()) return quarantine(std::string(reason_constraint));
    return std::unexpected(recovery_error(inserted.error()));
  }
  t.carried->tabs.insert(tabs.begin(), tabs.end());
  if (t.table == "workspace")
    if (auto r = carry_json_chats(target, row, *t.carried); !r) return r;
  if (moved_to_default_project)
    issues.push_back(RecoveryIssue::reset(std::string(t.table), identity, "project_id", std::string(reason_project)));
  for (auto& field : cleared)
    issues.push_back(RecoveryIssue::reset(std::string(t.table), identity, std::move(field), std::string(reason_reset)));
  return {};
}

Result<void> copy_table(Connection& target, Connection& source, std::string_view table, std::int64_t version,
                        CarriedIds& carried, std::vector<RecoveryIssue>& issues, PageFallback& fallback,
                        const PageReading* pages) {
  if (table == "registry")
    if (auto r = target.execute("DELETE FROM registry"); !r) return std::unexpected(recovery_error(r.error()));
  TableCopy t{table, {}, {}, &carried, nullptr, nullptr};
  auto target_columns = table_column_info(target, table);
  if (!target_columns) return std::unexpected(target_columns.error());
  t.columns = std::move(*target_columns);
  auto defaults = column_defaults(target, t.columns);
  if (!defaults) return std::unexpected(defaults.error());
  t.defaults = std::move(*defaults);
  auto source_columns = table_column_info(source, table);
  if (!source_columns) return std::unexpected(source_columns.error());
  const bool has_id =
      std::any_of(source_columns->begin(), source_columns->end(), [](const ColumnInfo& c) { return c.name == "id"; });
  for (const auto& column : *source_columns) {
    const bool current =
        std::any_of(t.columns.begin(), t.columns.end(), [&](const ColumnInfo& c) { return c.name == column.name; });
    if (!current && !is_legacy_column(table, column.name, version))
      issues.push_back(RecoveryIssue::for_field(std::string(table), column.name,
                                                "Unsupported field preserved in the original backup"));
  }
  ReferenceResolver references(target);
  RowInserter inserter(target, table, t.columns);
  t.references = &references;
  t.inserter = &inserter;
  // Damaged pages cost only their own rows: each stretch SQLite cannot read
  // is read from the file's pages, what they do not hold either is named,
  // and the rows stay in the backup.
  auto lost = for_each_readable_row(
      source, table, has_id,
      [&](RowValues&& row) {
        RowValues owned = std::move(row);  // the upgrade changes the row's keys
        row.clear();
        return copy_row(target, t, std::move(owned), version, issues);
      },
      fallback.reader());
  if (!lost) return std::unexpected(lost.error());
  if (pages)
    if (auto it = pages->lost.find(table); it != pages->lost.end())
      lost->insert(lost->end(), it->second.begin(), it->second.end());
  for (const auto& rows : *lost)
    issues.push_back(
        RecoveryIssue::for_record(std::string(table), Value(), Action::quarantined_record, unreadable_reason(rows)));
  return {};
}

Result<void> as_recovery(Result<void> r) {
  if (!r) return std::unexpected(recovery_error(r.error()));
  return {};
}

}  // namespace

bool is_unsupported_table(std::string_view name) { return !is_recovery_table(name); }

Result<void> rebuild_from_backup(Connection& target, Connection& source, std::int64_t version,
                                 std::vector<RecoveryIssue>& issues, const PageReading* pages) {
  auto names = table_names(source);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names)
    if (is_unsupported_table(name))
      issues.push_back(RecoveryIssue::for_table(name, Action::quarantined_table,
                                                "Unsupported table preserved in the original backup"));
  CarriedIds carried;
  PageFallback fallback(source);
  // One transaction over the row copies, for speed only: a refused insert
  // ends its own statement, not the transaction.
  auto copying = kit::sqlite::Transaction::begin(target, kit::sqlite::Transaction::Mode::immediate);
  if (!copying) return std::unexpected(recovery_error(copying.error()));
  for (std::string_view table : recovery_tables) {
    if (!names->contains(std::string(table))) {
      if (version >= table_since(table))
        issues.push_back(RecoveryIssue::for_table(std::string(table), Action::recreated_table,
                                                  "Missing table recreated; no source records available"));
      continue;
    }
    if (auto r = copy_table(target, source, table, version, carried, issues, fallback, pages); !r) return r;
  }
  if (auto r = copying->commit(); !r) return std::unexpected(recovery_error(r.error()));
  if (version < 40)
    if (auto r = as_recovery(agent::migrate_tab_sessions(target)); !r) return r;
  if (version < 48) {
    // A project that cannot be carried stays in the backup; its groups keep
    // the default project.
    std::vector<agent::SetAsideProject> set_aside;
    if (auto r = as_recovery(agent::import_workspace_projects(target, &set_aside)); !r) return r;
    for (auto& project : set_aside)
      issues.push_back(RecoveryIssue::for_record("projects", project.id ? Value(*project.id) : Value(),
                                                 Action::quarantined_record, std::move(project.reason)));
  }
  if (auto r = repair_workspace_metadata(target, source, *names, issues); !r) return r;
  // An id seen on any page of the backup is never handed out again, even
  // when the counters and the highest rows did not read.
  std::map<std::string, std::int64_t, std::less<>> seen;
  for (const auto* highest : {pages ? &pages->highest : nullptr, fallback.highest()})
    if (highest)
      for (const auto& [table, id] : *highest) seen[table] = std::max(seen[table], id);
  if (auto r = carry_sequence_high_water(source, target, &seen); !r) return r;
  if (version < 10)
    if (auto r = as_recovery(agent::migrate_direct_profile_to_private(target)); !r) return r;
  if (version <= 10)
    if (auto r = as_recovery(agent::rename_conflicting_profile(target, "Native Chromium")); !r) return r;
  if (auto r = target.execute("INSERT OR IGNORE INTO registry VALUES (1, NULL)"); !r)
    return std::unexpected(recovery_error(r.error()));
  return {};
}

}  // namespace ilvo::models::recovery
