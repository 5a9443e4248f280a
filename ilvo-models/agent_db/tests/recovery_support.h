// Shared pieces of the recovery tests: a current database holding one sound
// row in every recovery table, and row maps read from it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_db_support.h"
#include "ilvo/models/agent/maintenance.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/json/reader.h"
#include "test_support/agent_database_files.h"
#include "test_support/read_file.h"

namespace ilvo::models::recovery::testing {

using namespace agent::testing;

// The ids are spliced unescaped into SQL literals and JSON text below, so they must hold no quote
// or backslash.
inline constexpr const char* provider_id = "5b0f1c2e-8a7d-4c1e-9f00-000000000001";
inline constexpr const char* conversation_id = "c0ffee00-0000-4000-8000-000000000001";
inline constexpr const char* message_id = "c0ffee00-0000-4000-8000-0000000000a1";

// The two raw literals join into one JSON object. It is placed between single quotes in an INSERT,
// so the text must stay free of single quotes.
inline constexpr const char* valid_report =
    R"({"source_version":52,"schema_version":53,"backup_path":"/d/Recovery/x/original.sqlite3",)"
    R"("report_path":"/d/Recovery/x/report.json","retained":{"browser_profiles":1,"browser_sessions":1},"issues":[]})";

// One sound row in each recovery table (the Default profile, the default
// project and the registry row come from the schema and the start-up).
inline void fill_sound_rows(kit::sqlite::Connection& db) {
  // Runs before the inserts because a later UPDATE gives browser profile 1 its proxy, and an
  // UPDATE that matches no row passes without an error. ASSERT_TRUE needs a void function and
  // leaves only this one.
  auto r = agent::ensure_default_profile(db);
  ASSERT_TRUE(r) << r.error().render_for_stderr();
  // Rows go in ahead of those that refer to them: the provider before the registry default and the
  // migration map that name its id, the proxy before the profile that uses it.
  exec(db, std::string("INSERT INTO providers (id, position, payload) VALUES ('") + provider_id + "', 0, '{\"id\":\"" +
               provider_id +
               "\",\"name\":\"Local\",\"provider\":\"ollama\"}');"
               "UPDATE registry SET default_connection_id = '" +
               provider_id +
               "';"
               "INSERT INTO provider_migrations (id, payload) VALUES ('m1', '{\"connectionIds\":{\"" +
               provider_id + "\":\"" + provider_id +
               "\"}}');"
               "INSERT INTO model_locations (model_id, directory) VALUES ('qwen3-0.6b', '/models');"
               "INSERT INTO proxies (id, uuid, name, upstream_host, upstream_port, locale) VALUES "
               "(1, '6f1c6a52-0000-4000-8000-000000000001', 'home', '10.0.0.1', 8080, 'en-US');");
  // Later rows name this group in two ways: browser_sessions by the number 1, the workspace tables
  // by 'Group1'. Both values must change together.
  add_group(db, 1, "Group1", "Research");
  // Two browser sessions are needed so that one can be archived (2) while the other (1) is not.
  // The workspace session and its conversation refer to each other, so selected_conversation_id is
  // filled by the closing UPDATE, once the conversation exists.
  exec(db, std::string("UPDATE browser_profiles SET proxy_id = 1 WHERE id = 1;"
                       "INSERT INTO browser_sessions (id, group_id, created_at) VALUES (1, 1, 100), (2, 1, 101);"
                       "INSERT INTO archived_sessions (session_id, archived_at, page_json) VALUES (2, 200, '{}');"
                       "INSERT INTO requests (id, started_at, status, requested_url) VALUES "
                       "(1, 100, 'completed', 'https://a.example/');"
                       "INSERT INTO events (id, request_id, created_at, event, payload_json) VALUES "
                       "(1, 1, 101, 'started', '{}');"
                       "INSERT INTO recovery_reports (report_json) VALUES ('") +
               valid_report +
               "');"
               "INSERT INTO workspace (id, revision, selected_session_id) VALUES (1, 3, 'Group1');"
               "INSERT INTO workspace_sessions (session_id, position, is_closed, network_paused, bottom_panel, "
               "chat_presented, selected_tool, usage_json, next_sequence) VALUES "
               "('Group1', 0, 0, 0, 0, 1, 'info', '{}', 2);"
               "INSERT INTO chat_conversations (id, session_id, position, title, draft) VALUES ('" +
               conversation_id +
               "', 'Group1', 0, 'Notes', '');"
               "INSERT INTO chat_messages (id, conversation_id, position, role, content) VALUES ('" +
               message_id + "', '" + conversation_id + "', 0, 'user', 'hello');" +
               "UPDATE workspace_sessions SET selected_conversation_id = '" + conversation_id + "';");
}

inline kit::sqlite::Connection sound_database() {
  auto db = new_database();
  fill_sound_rows(db);
  return db;
}

// The first row of `table` (by rowid) as a map.
inline RowValues first_row(kit::sqlite::Connection& db, std::string_view table) {
  // The table name cannot be bound as a parameter, so it is quoted into the statement text.
  auto st = db.prepare("SELECT * FROM " + quote_identifier(table) + " LIMIT 1");
  // Failures throw here because the gtest ASSERT macros cannot be used in a function that returns
  // a value.
  if (!st) throw std::runtime_error(st.error().message);
  if (!*st->step()) throw std::runtime_error("no row in " + std::string(table));
  return *read_row_values(*st, statement_columns(*st));
}

// A table that does not exist gives an empty list, not an exception; only a failed query throws.
inline std::vector<ColumnInfo> columns_of(kit::sqlite::Connection& db, std::string_view table) {
  auto c = table_column_info(db, table);
  if (!c) throw std::runtime_error(c.error().render_for_stderr());
  return *c;
}

// On a sound database this yields "ok", then no rows from the foreign key check, then the schema
// version, so one comparison covers all three.
inline constexpr const char* health = "PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version;";

using test_support::read_file;

// Throws the parser's own message, so malformed text ends the test at this call and is not
// mistaken for an empty value.
inline kit::json::Value parse_json(const std::string& text) {
  kit::json::Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) throw std::runtime_error(e.message);
  return v;
}

// The run folders under <data>/Recovery.
inline std::vector<std::filesystem::path> run_folders_in(const std::filesystem::path& data) {
  return agent_database_files::run_folders(data);
}

}  // namespace ilvo::models::recovery::testing
