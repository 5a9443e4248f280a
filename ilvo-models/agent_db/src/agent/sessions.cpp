/*
 * Turns the tabs saved as JSON for each browser profile into rows of browser_sessions, and holds
 * some smaller schema steps for the same tables. `migrate_tab_sessions` raises the id counter,
 * reads all profiles and hands each to `migrate_group`, which gets a row per tab from
 * `insert_session` and then rewrites the JSON and the ids that refer to the profile. The counter
 * must be raised before the first insert, or an automatic id could take a number that a later tab
 * still carries. `assign_explicit_group_ids` counts the migrated rows, so it belongs after the
 * migration.
 */
#include "ilvo/models/agent/sessions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/models/agent/schema.h"
#include "kit/json/json.h"
#include "schema_sql.h"

namespace ilvo::models::agent {

namespace {

using kit::json::Value;
using kit::sqlite::Connection;

// One browser_profiles row as read before the migration; `session_id` is the old value, still
// needed to find the rows to rename.
struct Group {
  std::int64_t id = 0;
  std::string session_id;
  std::int64_t created_at = 0;
};

// A JSON integer from 1 to largest_carried_number; a larger one gets an
// automatic id.
std::optional<std::int64_t> session_number(const Value& tab) {
  const Value* n = tab.find("sessionNumber");
  if (!n || !n->is_number()) return std::nullopt;
  const auto& num = n->as_number();
  // A saved 0 fails the lower bound, and the upper bound is tested before the cast to a signed
  // number.
  if (num.is_u64() && num.u64() >= 1 && num.u64() <= static_cast<std::uint64_t>(largest_carried_number))
    return static_cast<std::int64_t>(num.u64());
  return std::nullopt;
}

// The session row of one saved tab: its own number when that is free,
// otherwise an automatic id.
Result<std::int64_t> insert_session(Connection& db, const Group& group, std::optional<std::int64_t> number) {
  if (number) {
    // EXISTS yields one row in any case, so the inner optional holds a value. If two tabs both
    // carry 5, the first keeps it and the second falls through to an automatic id.
    auto taken = db.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM browser_sessions WHERE id = ?1)", *number);
    if (!taken) return std::unexpected(browser_sessions_error(taken.error()));
    if (**taken == 0) {
      auto r = db.execute("INSERT INTO browser_sessions(id, group_id, created_at) VALUES (?1, ?2, ?3)", *number,
                          group.id, group.created_at);
      if (!r) return std::unexpected(browser_sessions_error(r.error()));
      return *number;
    }
  }
  auto r = db.execute("INSERT INTO browser_sessions(group_id, created_at) VALUES (?1, ?2)", group.id, group.created_at);
  if (!r) return std::unexpected(browser_sessions_error(r.error()));
  return db.last_insert_rowid();
}

Result<void> migrate_group(Connection& db, const Group& group) {
  auto migrated =
      db.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM browser_sessions WHERE group_id = ?1)", group.id);
  if (!migrated) return std::unexpected(browser_sessions_error(migrated.error()));
  // Existing rows mark the group as done, which makes a repeated run harmless. They are inserted
  // before the JSON is rewritten, so the caller needs a transaction: a group left half done would
  // be skipped next time.
  if (**migrated != 0) return {};
  const std::string group_id = "Group" + std::to_string(group.id);

  Value saved = kit::json::Object{};
  std::optional<std::string> last_url;
  {
    auto stmt = db.prepare("SELECT page_tabs_json, last_url FROM workspace_sessions WHERE session_id = ?1");
    if (!stmt) return std::unexpected(browser_sessions_error(stmt.error()));
    if (auto b = stmt->bind(1, group.session_id); !b) return std::unexpected(browser_sessions_error(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(browser_sessions_error(row.error()));
    // Without a workspace row, `saved` stays an empty object and `last_url` stays empty.
    if (*row) {
      auto text = stmt->get<std::string>(0);
      auto url = stmt->get<std::optional<std::string>>(1);
      if (!text) return std::unexpected(browser_sessions_error(text.error()));
      if (!url) return std::unexpected(browser_sessions_error(url.error()));
      last_url = std::move(*url);
      auto parsed = kit::json::from_text<Value>(*text);
      // Malformed JSON ends the migration here, although the counter statement passes over it.
      if (!parsed) return std::unexpected(Error::json(parsed.error()));
      saved = std::move(*parsed);
    }
  }

  std::optional<std::string> old_selection;
  if (const Value* s = saved.find("selectedPageTabID"); s && s->is_string()) old_selection = s->as_string();
  kit::json::Array tabs;
  if (const Value* t = saved.find("pageTabs"); t && t->is_array()) tabs = t->as_array();
  // A group without saved tabs still gets one, opened at its last URL or null, so it too ends up
  // with a row that marks it as migrated.
  if (tabs.empty()) tabs.push_back(kit::json::Object{{"id", "main"}, {"url", last_url ? Value(*last_url) : Value()}});

  Value new_selection;
  for (auto& tab : tabs) {
    if (!tab.is_object() && !tab.is_null())
      return std::unexpected(Error::message("Could not access browser sessions: Invalid saved tab"));
    std::optional<std::string> old_id;
    if (const Value* id = tab.find("id"); id && id->is_string()) old_id = id->as_string();
    auto number = insert_session(db, group, session_number(tab));
    if (!number) return std::unexpected(number.error());
    const std::string new_id = "Session" + std::to_string(*number);
    // Two empty optionals compare equal, so a tab without a text id becomes the selection when
    // none was saved. If several tabs match, the last one wins.
    if (old_id == old_selection) new_selection = new_id;
    if (tab.is_null()) tab = kit::json::Object{};
    auto& object = tab.as_object();
    // The id now carries the number, for example "Session12", so the separate field is dropped.
    object.insert_or_assign("id", new_id);
    object.erase_ordered("sessionNumber");
  }
  // Built afresh: other keys of the saved object are not carried over, and the selection is null
  // when no tab matched.
  kit::json::Object page_tabs{{"pageTabs", Value(std::move(tabs))}, {"selectedPageTabID", new_selection}};
  const std::string text = kit::json::to_text(Value(std::move(page_tabs)));

  static constexpr std::string_view renames[] = {
      "UPDATE workspace SET selected_session_id = ?1 WHERE selected_session_id = ?2",
      "UPDATE chat_conversations SET session_id = ?1 WHERE session_id = ?2",
  };
  if (auto r = db.execute("UPDATE workspace_sessions SET session_id = ?1, page_tabs_json = ?2 WHERE session_id = ?3",
                          group_id, text, group.session_id);
      !r)
    return std::unexpected(browser_sessions_error(r.error()));
  // All places holding the old id must change together; profile 3 becomes "Group3" in each. The
  // profile row itself is found by its number.
  for (auto sql : renames)
    if (auto r = db.execute(sql, group_id, group.session_id); !r)
      return std::unexpected(browser_sessions_error(r.error()));
  if (auto r = db.execute("UPDATE browser_profiles SET session_id = ?1 WHERE id = ?2", group_id, group.id); !r)
    return std::unexpected(browser_sessions_error(r.error()));
  return {};
}

}  // namespace

// browser_sessions must exist already, because the batch puts a trigger on it.
Result<void> create_archived_sessions(Connection& db) {
  if (auto r = db.execute_batch(sql::archived_sessions); !r) return std::unexpected(browser_sessions_error(r.error()));
  return {};
}

Result<void> migrate_tab_sessions(Connection& db) {
  // Only object tabs of an array pageTabs of valid JSON count: a string tab
  // would make json_extract fail before the tab's own check could speak.
  // A number past the largest carried one raises nothing.
  static constexpr std::string_view seed =
      "INSERT INTO sqlite_sequence(name, seq) SELECT 'browser_sessions', 0 "
      "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'browser_sessions')";
  // Takes the highest saved number within the limit and never lowers the counter: with tabs 3 and
  // 9 and a counter of 0 it becomes 9, and the next automatic id is 10.
  static constexpr std::string_view raise = R"sql(
UPDATE sqlite_sequence SET seq = max(seq, (
  SELECT COALESCE(MAX(number), 0) FROM (
    SELECT CAST(json_extract(tab.value, '$.sessionNumber') AS INTEGER) AS number
    FROM workspace_sessions,
         json_each(CASE WHEN json_valid(page_tabs_json)
                        THEN CASE WHEN json_type(page_tabs_json, '$.pageTabs') = 'array' THEN page_tabs_json END
                   END, '$.pageTabs') tab
    WHERE tab.type = 'object')
  WHERE number <= ?1))
WHERE name = 'browser_sessions'
)sql";
  // SQLite adds a table's sqlite_sequence row only at its first insert; without this seed the
  // UPDATE would find nothing to change.
  if (auto r = db.execute(seed); !r) return std::unexpected(browser_sessions_error(r.error()));
  if (auto r = db.execute(raise, largest_carried_number); !r) return std::unexpected(browser_sessions_error(r.error()));

  // All profiles are read before any is changed, so the updates do not disturb an open query. In
  // id order, the lower profile gets first claim on a number saved twice.
  std::vector<Group> groups;
  {
    auto stmt = db.prepare("SELECT id, session_id, created_at FROM browser_profiles ORDER BY id");
    if (!stmt) return std::unexpected(browser_sessions_error(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(browser_sessions_error(row.error()));
      if (!*row) break;
      auto id = stmt->get<std::int64_t>(0);
      auto session = stmt->get<std::string>(1);
      auto created = stmt->get<std::int64_t>(2);
      if (!id) return std::unexpected(browser_sessions_error(id.error()));
      if (!session) return std::unexpected(browser_sessions_error(session.error()));
      if (!created) return std::unexpected(browser_sessions_error(created.error()));
      groups.push_back({*id, std::move(*session), *created});
    }
  }
  for (const auto& group : groups)
    if (auto r = migrate_group(db, group); !r) return r;
  return {};
}

// Only a profile with at least two sessions and no explicit id gets one; after the migration, the
// copied value has the form "Group3".
Result<void> assign_explicit_group_ids(Connection& db) {
  auto r = db.execute_batch(
      "UPDATE browser_profiles SET explicit_group_id = session_id WHERE explicit_group_id IS NULL AND "
      "(SELECT COUNT(*) FROM browser_sessions WHERE group_id = browser_profiles.id) > 1;");
  if (!r) return std::unexpected(browser_sessions_error(r.error()));
  return {};
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so each column is looked up first; a database with
// just one of them gets the other. Existing rows need the non-NULL defaults, as SQLite refuses to
// add a NOT NULL column without one.
Result<void> add_proxy_keepalive_columns(Connection& db) {
  static constexpr std::pair<std::string_view, std::string_view> columns[] = {
      {"proxy_keepalive_enabled",
       "ALTER TABLE browser_profiles ADD COLUMN proxy_keepalive_enabled INTEGER NOT NULL DEFAULT 0 "
       "CHECK(proxy_keepalive_enabled IN (0, 1));"},
      {"session_revision", "ALTER TABLE browser_profiles ADD COLUMN session_revision INTEGER NOT NULL DEFAULT 0;"},
  };
  for (const auto& [column, alter] : columns) {
    auto present = table_columns(db, "browser_profiles");
    if (!present) return std::unexpected(present.error());
    if (present->contains(std::string(column))) continue;
    if (auto r = db.execute_batch(alter); !r) return std::unexpected(browser_sessions_error(r.error()));
  }
  return {};
}

}  // namespace ilvo::models::agent
