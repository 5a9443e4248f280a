// The way into the agent database `ilvo-data.sqlite3`.
//
//   auto db = AgentDatabase::open();   // everything comes from the environment
//   if (!db) return std::unexpected(db.error());
//   db->connection.prepare(...);
//
// The file lives in <application-support>/Data (0700), is created 0600
// before SQLite touches it, and runs in WAL mode with foreign keys on and a
// 5 s busy timeout. The first successful open of a process also prepares
// the database (schema check and migration, fingerprint refresh, the
// Default profile, request-log pruning, a WAL checkpoint), timed by the
// start-up stages on standard error; later opens skip all of it. A failed
// preparation is run again in full by the next open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ilvo/models/error.h"
#include "ilvo/models/proxy/credential_store.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

inline constexpr std::string_view database_file_name = "ilvo-data.sqlite3";
inline constexpr std::string_view default_session_profile_variable = "ILVO_DEFAULT_SESSION_PROFILE_ID";

struct AgentDatabase {
  // Safe from any thread, any number of times. The connection of the
  // returned value is for one thread at a time.
  static Result<AgentDatabase> open();

  kit::sqlite::Connection connection;
  std::filesystem::path logs_directory;                            // <application-support>/Logs, not created here
  std::shared_ptr<proxy::ProxyCredentialStore> proxy_credentials;  // one per process
  std::uint32_t max_browser_sessions = 32;                         // 1 to 32
  std::optional<std::string> default_session_profile_id;           // set and not empty
};

// Runs the SQL-level connection settings of the agent database on an open
// connection: busy timeout, WAL, durability pragmas, foreign keys. Shared
// with tools that open the file outside `open`.
Result<void> apply_connection_settings(kit::sqlite::Connection& db);

// The answer of "PRAGMA journal_mode = WAL" must be "wal" (ASCII case
// ignored); anything else fails "…WAL mode: SQLite selected <answer>".
Result<void> check_journal_mode(std::string_view selected);

// The schema half of the preparation (recovery::prepare_database): creation
// or refusal, the validation and maintenance of a current file, or the
// recovery run for an older or damaged one.
Result<void> prepare_database(kit::sqlite::Connection& db, std::string_view database_path);

}  // namespace ilvo::models::agent
