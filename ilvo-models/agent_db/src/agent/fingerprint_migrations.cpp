// The changes that rewrite stored fingerprint profiles and User-Agent
// presets, the viewport and User-Agent columns, and the renames of built-in
// session profile names. Every rewrite reads a table's rows in full before
// its first UPDATE and writes a row only when its JSON changed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/fingerprint/builtin.h"
#include "ilvo/models/fingerprint/profile.h"
#include "kit/json/json.h"
#include "kit/text/replace.h"
#include "migration_support.h"

namespace ilvo::models::agent {

namespace {

using kit::json::Value;
using kit::sqlite::Connection;

struct StoredRow {
  std::int64_t id = 0;
  std::string text;
};

constexpr std::string_view profile_tables[] = {"browser_profiles", "session_profiles"};

// Rows of (id, text); `sql` is a complete statement of the caller's.
template <class Row>
Result<std::vector<Row>> read_rows(Connection& db, const std::string& sql, const std::string& inspect,
                                   const std::string& read) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(prefixed(inspect, stmt.error()));
  std::vector<Row> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(prefixed(read, row.error()));
    if (!*row) break;
    using Key = decltype(Row::id);
    auto key = stmt->get<Key>(0);
    auto text = stmt->get<std::string>(1);
    if (!key) return std::unexpected(prefixed(read, key.error()));
    if (!text) return std::unexpected(prefixed(read, text.error()));
    rows.push_back({std::move(*key), std::move(*text)});
  }
  return rows;
}

Result<std::vector<StoredRow>> read_fingerprints(Connection& db, std::string_view table, std::string_view what) {
  const std::string t(table);
  return read_rows<StoredRow>(
      db, "SELECT id, fingerprint_profile_json FROM " + t + " WHERE fingerprint_profile_json IS NOT NULL",
      "Could not inspect " + t + " " + std::string(what) + ": ",
      "Could not read " + t + " " + std::string(what) + ": ");
}

// A browser profile's rewrite also counts in its generation and time stamp.
std::string update_sql(std::string_view table, std::string_view browser_fragment) {
  return "UPDATE " + std::string(table) + " SET fingerprint_profile_json = ?1" +
         (table == "browser_profiles" ? std::string(browser_fragment) : std::string()) + " WHERE id = ?2";
}

constexpr std::string_view bump_generation =
    ", fingerprint_generation = fingerprint_generation + 1, fingerprint_updated_at = unixepoch()";
constexpr std::string_view bump_started_generation =
    ", fingerprint_generation = CASE WHEN fingerprint_generation > 0 THEN fingerprint_generation + 1 ELSE "
    "fingerprint_generation END, fingerprint_updated_at = unixepoch()";

// Four dot-separated runs of ASCII digits.
std::vector<std::string_view> version_parts(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string string_or_empty(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Result<void> add_if_missing(Connection& db, std::string_view table, std::string_view column, std::string_view failure) {
  return add_column_if_missing(db, table, column,
                               "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " TEXT;",
                               failure);
}

// Changes 13 and 15: every stored profile that `edit` changes is checked
// against the engine and written back, counting in the browser profile's
// generation. Messages name the table and row: "<table> <noun> <id>: ".
template <class Edit>
Result<void> rewrite_fingerprints(Connection& db, std::string_view plural, std::string_view noun, Edit edit) {
  const std::string& engine = fingerprint::engine_chromium_version();
  for (auto table : profile_tables) {
    auto rows = read_fingerprints(db, table, plural);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
      const std::string where = std::string(table) + " " + std::string(noun) + " " + std::to_string(row.id) + ": ";
      auto profile = kit::json::from_text<Value>(row.text);
      if (!profile) return std::unexpected(Error::message("Could not decode " + where + profile.error().to_string()));
      auto changed = edit(*profile, where);
      if (!changed) return std::unexpected(changed.error());
      if (!*changed) continue;
      if (auto v = fingerprint::validate_fingerprint_profile(*profile, engine); !v) return std::unexpected(v.error());
      if (auto r = db.execute(update_sql(table, bump_generation), kit::json::to_text(*profile), row.id); !r)
        return std::unexpected(prefixed("Could not upgrade " + where, r.error()));
    }
  }
  return {};
}

}  // namespace

std::string builtin_profile_json() {
  return fingerprint::builtin_fingerprint_json(fingerprint::builtin_fingerprint_profile());
}

Result<std::vector<std::int64_t>> read_integers(Connection& db, std::string_view sql, std::string_view inspect,
                                                std::string_view read) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(prefixed(inspect, stmt.error()));
  if (stmt->parameter_count() != 0)
    return std::unexpected(Error::message(std::string(inspect) + "the statement takes parameters"));
  return collect_column<std::int64_t>(*stmt, 0, [&](const auto& e) { return prefixed(read, e); });
}

Result<void> ensure_workspace_user_agent_column(Connection& db) {
  return add_if_missing(db, "workspace_sessions", "user_agent_override", "Could not migrate workspace User-Agent: ");
}

Result<void> ensure_profile_viewport_columns(Connection& db) {
  if (auto r = add_if_missing(db, "browser_profiles", "initial_viewport_preset",
                              "Could not migrate initial session viewports: ");
      !r)
    return r;
  return add_if_missing(db, "session_profiles", "viewport_preset", "Could not migrate profile viewports: ");
}

Result<void> upgrade_fingerprint_browser_versions(Connection& db, std::string_view old_major) {
  const std::string new_version = fingerprint::builtin_fingerprint_profile().browser_version;
  return rewrite_fingerprints(
      db, "fingerprints", "fingerprint", [&](Value& profile, const std::string& where) -> Result<bool> {
        const std::string version = string_or_empty(profile, "browser_version");
        const auto parts = version_parts(version);
        if (parts.size() != 4 || parts[0] != old_major ||
            !std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return all_digits(p); }))
          return false;
        const std::string needle = "Chrome/" + version;
        std::string user_agent = string_or_empty(profile, "user_agent");
        if (user_agent.find(needle) == std::string::npos)
          return std::unexpected(
              Error::message("Could not upgrade " + where + "user_agent does not match browser_version"));
        auto& object = profile.as_object();
        kit::text::replace_all(user_agent, needle, "Chrome/" + new_version);
        object.insert_or_assign("user_agent", std::move(user_agent));
        object.insert_or_assign("browser_version", new_version);
        return true;
      });
}

Result<void> upgrade_chrome_identities(Connection& db) {
  return rewrite_fingerprints(db, "Chrome identities", "identity", [](Value& profile, const std::string&) {
    auto* object = profile.if_object();
    return Result<bool>(object && fingerprint::fingerprint_chrome_identity(*object));
  });
}

Result<void> upgrade_stored_fingerprints(Connection& db) {
  const std::string& engine = fingerprint::engine_chromium_version();
  for (auto table : profile_tables) {
    auto rows = read_fingerprints(db, table, "browser versions");
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
      auto stored = kit::json::from_text<Value>(row.text);
      if (!stored)
        return std::unexpected(Error::message("Invalid stored browser identity: " + stored.error().to_string()));
      auto checked = fingerprint::validate_fingerprint_profile(*stored, engine);
      if (!checked) return std::unexpected(checked.error());
      const Value canonical = fingerprint::fingerprint_profile_to_value(*checked);
      const Value before = *stored;
      auto& s = stored->as_object();
      auto canonical_of = [&](std::string_view key) {
        const Value* v = canonical.find(key);
        return v ? *v : Value();
      };
      for (std::string_view key : {"browser_version", "user_agent", "chrome_version"})
        if (s.contains(key)) s.insert_or_assign(std::string(key), canonical_of(key));
      if (s.contains("chrome_version_follows_engine") || canonical.find("chrome_version"))
        s.insert_or_assign("chrome_version_follows_engine", canonical_of("chrome_version_follows_engine"));
      if (*stored == before) continue;
      if (auto r = db.execute(update_sql(table, bump_started_generation), kit::json::to_text(*stored), row.id); !r)
        return std::unexpected(prefixed("Could not refresh " + std::string(table) + " browser version: ", r.error()));
    }
  }

  struct Preset {
    std::string id;
    std::string text;
  };
  auto presets = read_rows<Preset>(
      db, "SELECT session_id, user_agent_override FROM workspace_sessions WHERE user_agent_override IS NOT NULL",
      "Could not inspect User-Agent presets: ", "Could not read User-Agent presets: ");
  if (!presets) return std::unexpected(presets.error());
  for (const auto& preset : *presets) {
    const std::string refreshed = fingerprint::upgrade_reduced_user_agent(preset.text, engine);
    if (refreshed == preset.text) continue;
    if (auto r = db.execute("UPDATE workspace_sessions SET user_agent_override = ?1 WHERE session_id = ?2", refreshed,
                            preset.id);
        !r)
      return std::unexpected(prefixed("Could not refresh User-Agent preset: ", r.error()));
  }
  return {};
}

Result<void> rename_conflicting_profile(Connection& db, std::string_view builtin_name) {
  constexpr std::string_view inspect = "Could not inspect profile names: ";
  auto id = db.query_one<std::int64_t>("SELECT id FROM session_profiles WHERE name = ?1 COLLATE NOCASE", builtin_name);
  if (!id) return std::unexpected(prefixed(inspect, id.error()));
  if (!*id) return {};
  std::string candidate = std::string(builtin_name) + " (custom)";
  for (int n = 2;; ++n) {
    auto taken = db.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM session_profiles WHERE name = ?1 COLLATE NOCASE)", candidate);
    if (!taken) return std::unexpected(prefixed(inspect, taken.error()));
    if (**taken == 0) break;
    candidate = std::string(builtin_name) + " (custom " + std::to_string(n) + ")";
  }
  if (auto r = db.execute("UPDATE session_profiles SET name = ?1 WHERE id = ?2", candidate, **id); !r)
    return std::unexpected(prefixed("Could not preserve custom profile name: ", r.error()));
  if (auto r = db.execute(
          "UPDATE browser_profiles SET session_profile_name = ?1 WHERE session_profile_name = ?2 COLLATE NOCASE",
          candidate, builtin_name);
      !r)
    return std::unexpected(prefixed("Could not update custom session profile names: ", r.error()));
  return {};
}

Result<void> migrate_direct_profile_to_private(Connection& db) {
  if (auto r = rename_conflicting_profile(db, "Private"); !r) return r;
  return run_batch(db,
                   "UPDATE browser_profiles SET session_profile_name = 'Private' WHERE session_profile_name = 'Direct' "
                   "COLLATE NOCASE AND session_profile_data_id IS NULL",
                   "Could not rename the built-in session profile: ");
}

}  // namespace ilvo::models::agent
