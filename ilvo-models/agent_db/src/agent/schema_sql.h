// The SQL texts of the current schema, shared by `create_schema`, the older
// chain and the column pass so that every path builds the same objects.
#pragma once

#include <string_view>

namespace ilvo::models::agent::sql {

// browser_profiles without storage_id, proxy_keepalive_enabled,
// session_revision, project_id and source_profile_id: the column pass adds
// those, on new and old databases alike.
inline constexpr std::string_view request_log = R"sql(
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at INTEGER NOT NULL,
  completed_at INTEGER,
  status TEXT NOT NULL,
  requested_url TEXT NOT NULL,
  session_id TEXT,
  final_url TEXT,
  output_path TEXT,
  bytesize INTEGER,
  proxy_upload_bytes INTEGER NOT NULL DEFAULT 0,
  proxy_download_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  event TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  FOREIGN KEY(request_id) REFERENCES requests(id)
);
CREATE INDEX IF NOT EXISTS events_request_id ON events(request_id);
CREATE TABLE IF NOT EXISTS proxies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT NOT NULL,
  name TEXT NOT NULL,
  upstream_host TEXT NOT NULL,
  upstream_port INTEGER NOT NULL,
  provider_json TEXT NOT NULL DEFAULT '{"mode":"standard"}' CHECK(json_valid(provider_json)),
  locale TEXT,
  detect_exit_locale INTEGER NOT NULL DEFAULT 0 CHECK(detect_exit_locale IN (0, 1)),
  tls_json TEXT NOT NULL DEFAULT '{"mode":"system"}'
);
CREATE UNIQUE INDEX IF NOT EXISTS proxies_uuid_unique ON proxies(uuid COLLATE NOCASE);
CREATE UNIQUE INDEX IF NOT EXISTS proxies_name_unique ON proxies(name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS browser_profiles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  explicit_group_id TEXT COLLATE NOCASE,
  session_profile_name TEXT NOT NULL COLLATE NOCASE,
  session_profile_data_id TEXT,
  proxy_id INTEGER,
  adblock_enabled INTEGER NOT NULL DEFAULT 1,
  image_blocking_mode TEXT NOT NULL DEFAULT 'over_limit' CHECK(image_blocking_mode IN ('none', 'all', 'over_limit')),
  image_size_limit_kb INTEGER NOT NULL DEFAULT 100,
  fingerprint_profile_json TEXT,
  initial_viewport_preset TEXT,
  http_rules_json TEXT NOT NULL DEFAULT '[]',
  asset_cache_profile_id TEXT,
  asset_cache_json TEXT NOT NULL DEFAULT '{"is_enabled":false,"maximum_size_bytes":536870912}',
  storage_generation INTEGER NOT NULL DEFAULT 0 CHECK(storage_generation >= 0),
  fingerprint_updated_at INTEGER,
  default_model_json TEXT,
  fingerprint_generation INTEGER NOT NULL DEFAULT 0,
  proxy_session_id TEXT,
  proxy_session_state_json TEXT CHECK(proxy_session_state_json IS NULL OR json_valid(proxy_session_state_json)),
  inactivity_timeout_seconds INTEGER,
  last_activity_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(proxy_id) REFERENCES proxies(id)
);
CREATE INDEX IF NOT EXISTS browser_profiles_proxy_id ON browser_profiles(proxy_id);
CREATE UNIQUE INDEX IF NOT EXISTS browser_profiles_session_id_unique ON browser_profiles(session_id COLLATE NOCASE);
CREATE UNIQUE INDEX IF NOT EXISTS browser_profiles_name_unique ON browser_profiles(name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS session_profiles (
  color TEXT NOT NULL DEFAULT '#5B7196',
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  proxy_id INTEGER,
  adblock_enabled INTEGER NOT NULL DEFAULT 0,
  image_blocking_mode TEXT NOT NULL DEFAULT 'none' CHECK(image_blocking_mode IN ('none', 'all', 'over_limit')),
  image_size_limit_kb INTEGER NOT NULL DEFAULT 100,
  includes_cookies INTEGER NOT NULL DEFAULT 0,
  includes_passwords INTEGER NOT NULL DEFAULT 0,
  fingerprint_profile_json TEXT,
  default_model_json TEXT,
  setup_json TEXT,
  starting_url TEXT,
  viewport_preset TEXT,
  http_rules_json TEXT NOT NULL DEFAULT '[]',
  asset_cache_json TEXT NOT NULL DEFAULT '{"is_enabled":false,"maximum_size_bytes":536870912}',
  created_at INTEGER NOT NULL,
  FOREIGN KEY(proxy_id) REFERENCES proxies(id)
);
CREATE INDEX IF NOT EXISTS session_profiles_proxy_id ON session_profiles(proxy_id);
CREATE UNIQUE INDEX IF NOT EXISTS session_profiles_uuid_unique ON session_profiles(uuid COLLATE NOCASE);
CREATE UNIQUE INDEX IF NOT EXISTS session_profiles_name_unique ON session_profiles(name COLLATE NOCASE);
)sql";

// Besides creating its table, this batch sets user_version to 14. Any path that runs it must write
// its own version afterwards, as `create_schema` does with 53, or the database reads as version
// 14. IF NOT EXISTS covers only the table: a second run keeps the stored reports but still writes
// 14 again. The CHECK refuses malformed JSON, but SQLite lets a CHECK pass when its result is
// NULL, so NOT NULL is what keeps a NULL report out. AUTOINCREMENT means the id of a deleted
// report is not given to a later one.
inline constexpr std::string_view recovery_reports = R"sql(
CREATE TABLE IF NOT EXISTS recovery_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  report_json TEXT NOT NULL CHECK(json_valid(report_json))
);
PRAGMA user_version = 14;
)sql";

// Rows are tied together by text ids without foreign keys, so triggers do the clean-up, and they
// work whether or not foreign keys are enabled. Deleting a browser_profiles row deletes its
// workspace_sessions row, which deletes that session's conversations, which in turn delete their
// messages; dropping one trigger would strand everything below it. selected_session_id has no
// NOCASE of its own, so the trigger's comparison has to name the collation. CHECK(id = 1) limits
// workspace to a single row. browser_profiles must exist before this batch runs. The '{}' default
// of page_tabs_json means no saved tabs, a case `migrate_group` handles.
inline constexpr std::string_view workspace = R"sql(
CREATE TABLE IF NOT EXISTS workspace (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  revision INTEGER NOT NULL,
  selected_session_id TEXT,
  global_chat_json TEXT NOT NULL DEFAULT '{}',
  projects_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS workspace_sessions (
  session_id TEXT PRIMARY KEY COLLATE NOCASE,
  position INTEGER,
  is_closed INTEGER NOT NULL,
  last_url TEXT,
  network_paused INTEGER NOT NULL,
  bottom_panel INTEGER NOT NULL,
  chat_presented INTEGER NOT NULL,
  selected_tool TEXT NOT NULL,
  usage_json TEXT NOT NULL,
  selected_conversation_id TEXT,
  next_sequence INTEGER NOT NULL,
  last_opened_at REAL,
  viewport_preset TEXT,
  user_agent_override TEXT,
  page_tabs_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS chat_conversations (
  id TEXT PRIMARY KEY COLLATE NOCASE,
  session_id TEXT NOT NULL COLLATE NOCASE,
  position INTEGER NOT NULL,
  title TEXT NOT NULL,
  draft TEXT NOT NULL,
  scroll_message_id TEXT,
  chat_configuration_json TEXT,
  mention_draft_json TEXT
);
CREATE INDEX IF NOT EXISTS chat_conversations_session ON chat_conversations(session_id, position);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY COLLATE NOCASE,
  conversation_id TEXT NOT NULL COLLATE NOCASE,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  completed_work_json TEXT,
  decision_json TEXT,
  reference_context TEXT
);
CREATE INDEX IF NOT EXISTS chat_messages_conversation ON chat_messages(conversation_id, position);
CREATE TRIGGER IF NOT EXISTS delete_session_workspace AFTER DELETE ON browser_profiles BEGIN
  DELETE FROM workspace_sessions WHERE session_id = OLD.session_id;
  UPDATE workspace SET selected_session_id = NULL WHERE selected_session_id = OLD.session_id COLLATE NOCASE;
END;
CREATE TRIGGER IF NOT EXISTS delete_workspace_chats AFTER DELETE ON workspace_sessions BEGIN
  DELETE FROM chat_conversations WHERE session_id = OLD.session_id;
END;
CREATE TRIGGER IF NOT EXISTS delete_chat_messages AFTER DELETE ON chat_conversations BEGIN
  DELETE FROM chat_messages WHERE conversation_id = OLD.id;
END;
)sql";

// Without `name`, which `migrate_projects` adds together with the projects.
inline constexpr std::string_view browser_sessions = R"sql(
CREATE TABLE browser_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES browser_profiles(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE INDEX browser_sessions_group ON browser_sessions(group_id, id);
CREATE TRIGGER delete_group_sessions AFTER DELETE ON browser_profiles BEGIN
  DELETE FROM browser_sessions WHERE group_id = OLD.id;
END;
)sql";

// session_id is both the primary key and the reference, so a session has at most one archive row.
// It is the integer id of browser_sessions, not the text session_id used by workspace_sessions.
// The trigger repeats what the cascade does, because a cascade runs only on connections with
// foreign keys enabled: deleting session 7 removes archive row 7 either way, and when both act the
// second finds nothing to delete. browser_sessions must exist first, since the trigger is attached
// to it. With IF NOT EXISTS throughout, the batch can run again without losing rows.
inline constexpr std::string_view archived_sessions = R"sql(
CREATE TABLE IF NOT EXISTS archived_sessions (
  session_id INTEGER PRIMARY KEY REFERENCES browser_sessions(id) ON DELETE CASCADE,
  archived_at INTEGER NOT NULL,
  page_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS archived_sessions_age ON archived_sessions(archived_at, session_id);
CREATE TRIGGER IF NOT EXISTS delete_archived_session AFTER DELETE ON browser_sessions BEGIN
  DELETE FROM archived_sessions WHERE session_id=OLD.id;
END;
)sql";

// These statements lack IF NOT EXISTS, so a second run fails at the first CREATE; run the batch
// only where the tables are absent. The INSERT supplies the one registry row that CHECK(id = 1)
// permits, so later code has a row to update. Its default_connection_id starts as NULL and becomes
// NULL again when the provider it names is deleted, provided that foreign keys are enabled on that
// connection. The text keys state NOT NULL because SQLite otherwise accepts NULL in a primary key
// that is not an INTEGER PRIMARY KEY.
inline constexpr std::string_view models_storage = R"sql(
CREATE TABLE providers (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, payload TEXT NOT NULL CHECK(json_valid(payload)));
CREATE TABLE registry (id INTEGER PRIMARY KEY CHECK(id = 1), default_connection_id TEXT REFERENCES providers(id) ON DELETE SET NULL);
INSERT INTO registry VALUES (1, NULL);
CREATE TABLE provider_migrations (id TEXT PRIMARY KEY NOT NULL, payload TEXT NOT NULL CHECK(json_valid(payload)));
CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, directory TEXT NOT NULL);
)sql";

// Needs browser_profiles, session_profiles and browser_sessions, and runs once, as its CREATE
// TABLE fails on a repeat. The default project is inserted first, so the project_id that existing
// profiles receive names a real row. The triggers take the place of a foreign key, which SQLite
// would not let ALTER TABLE add with a non-NULL default while foreign keys are on: they abort a
// profile with an unknown project and the deletion of a project still in use. The last UPDATE
// looks up the source profile by name, ignoring case; the unique name index allows one match at
// most, and no match leaves NULL.
inline constexpr std::string_view projects = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, model_json TEXT);
INSERT INTO projects(id, name) VALUES ('ProjectDefault', 'Default Project');
ALTER TABLE browser_profiles ADD COLUMN project_id TEXT NOT NULL DEFAULT 'ProjectDefault';
ALTER TABLE browser_profiles ADD COLUMN source_profile_id TEXT;
ALTER TABLE browser_sessions ADD COLUMN name TEXT;
CREATE INDEX browser_profiles_project ON browser_profiles(project_id);
CREATE TRIGGER browser_project_insert BEFORE INSERT ON browser_profiles WHEN NOT EXISTS(SELECT 1 FROM projects WHERE id=NEW.project_id) BEGIN SELECT RAISE(ABORT,'Unknown Project'); END;
CREATE TRIGGER browser_project_update BEFORE UPDATE OF project_id ON browser_profiles WHEN NOT EXISTS(SELECT 1 FROM projects WHERE id=NEW.project_id) BEGIN SELECT RAISE(ABORT,'Unknown Project'); END;
CREATE TRIGGER project_in_use BEFORE DELETE ON projects WHEN EXISTS(SELECT 1 FROM browser_profiles WHERE project_id=OLD.id) BEGIN SELECT RAISE(ABORT,'Project has Sessions'); END;
UPDATE browser_profiles SET source_profile_id = (SELECT uuid FROM session_profiles WHERE name = browser_profiles.session_profile_name COLLATE NOCASE);
)sql";

}  // namespace ilvo::models::agent::sql
