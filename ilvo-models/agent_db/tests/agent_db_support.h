// Shared pieces of the agent database tests: connections set up as the
// library sets them up, a private folder per test, the fixture generator and
// the sqlite3 shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"
#include "kit/sqlite/sqlite.h"
#include "kit/uuid/uuid.h"
#include "test_support/run_process.h"
#include "test_support/sqlite_shell.h"

namespace ilvo::models::agent::testing {

inline kit::sqlite::Connection connect(const std::string& path = ":memory:") {
  auto db = kit::sqlite::Connection::open(path);
  if (!db) throw std::runtime_error(db.error().message);
  if (auto r = configure_connection(*db); !r) throw std::runtime_error(r.error().render_for_stderr());
  return std::move(*db);
}

inline void exec(kit::sqlite::Connection& db, std::string_view sql) {
  auto r = db.execute_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

template <class T = std::string>
std::optional<T> one(kit::sqlite::Connection& db, std::string_view sql) {
  auto r = db.query_one<T>(sql);
  if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message);
  return *r;
}

// Every row of a query, columns joined with '|' and rows with '\n', NULLs as
// "NULL".
inline std::string rows(kit::sqlite::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) throw std::runtime_error(std::string(sql) + ": " + stmt.error().message);
  std::string out;
  for (;;) {
    auto row = stmt->step();
    if (!row) throw std::runtime_error(row.error().message);
    if (!*row) break;
    if (!out.empty()) out += '\n';
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) out += '|';
      switch (stmt->column_type(i)) {
        case kit::sqlite::Type::null:
          out += "NULL";
          break;
        case kit::sqlite::Type::integer:
          out += std::to_string(*stmt->get<std::int64_t>(i));
          break;
        case kit::sqlite::Type::real:
          out += std::to_string(*stmt->get<double>(i));
          break;
        default:
          out += *stmt->get<std::string>(i);
          break;
      }
    }
  }
  return out;
}

// An in-memory database at the current schema, made by the migration driver.
inline kit::sqlite::Connection new_database() {
  auto db = connect();
  if (auto r = migrate_schema(db, "/data/ilvo-data.sqlite3"); !r)
    throw std::runtime_error(r.error().render_for_stderr());
  return db;
}

// A browser profile (group) row with only what the table requires.
inline void add_group(kit::sqlite::Connection& db, int id, const std::string& session_id, const std::string& name = "",
                      const std::string& profile = "Work") {
  auto r = db.execute(
      "INSERT INTO browser_profiles(id, session_id, name, session_profile_name, created_at) VALUES (?1, ?2, ?3, ?4, "
      "100)",
      id, session_id, name.empty() ? "Name" + std::to_string(id) : name, profile);
  ASSERT_TRUE(r) << r.error().message;
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("ilvo-agent-db-" + kit::uuid::new_v4().to_string())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes the fixture of `version` with the generator (an independent writer).
inline void make_fixture(int version, const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, std::to_string(version), path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto out = test_support::run_process(argv);
  ASSERT_EQ(out.status, 0) << out.err;
}

// The sqlite3 shell's output for `sql` on the file.
inline std::string shell(const std::string& path, const std::string& sql) {
  return test_support::sqlite_shell(path, sql);
}

// Tables with their columns (type, not-null, default, key), indexes with
// their columns and collations, and triggers, each in name order: what must
// be equal between a new and a migrated database, column order aside.
inline std::string schema_listing(const std::string& path) {
  return shell(path, R"sql(
SELECT 'column', m.name, p.name, p.type, p."notnull", quote(p.dflt_value), p.pk
  FROM sqlite_schema m, pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY 2, 3;
SELECT 'index', m.name, l.name, l."unique", x.seqno, x.name, x.coll
  FROM sqlite_schema m, pragma_index_list(m.name) l, pragma_index_xinfo(l.name) x
  WHERE m.type = 'table' AND x.key = 1 ORDER BY 2, 3, 5;
SELECT 'trigger', name, tbl_name FROM sqlite_schema WHERE type = 'trigger' ORDER BY 2;
)sql");
}

}  // namespace ilvo::models::agent::testing
