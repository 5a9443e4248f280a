#include "ilvo/models/recovery/prepare.h"

#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/recovery/integrity.h"
#include "ilvo/models/recovery/report.h"
#include "ilvo/models/recovery/run.h"

namespace ilvo::models::recovery {

namespace {

using kit::sqlite::Connection;

Result<void> maintain(Connection& db) {
  if (auto r = db.execute_batch("BEGIN IMMEDIATE"); !r)
    return std::unexpected(Error::message("Could not begin Ilvo schema update: " + r.error().to_string()));
  auto work = agent::apply_column_migrations(db);
  if (work) work = agent::upgrade_stored_fingerprints(db);
  if (!work) {
    (void)db.execute_batch("ROLLBACK");
    return work;
  }
  if (auto r = db.execute_batch("COMMIT"); !r) {
    (void)db.execute_batch("ROLLBACK");
    return std::unexpected(Error::message("Could not commit Ilvo schema update: " + r.error().to_string()));
  }
  return {};
}

// The report of an earlier run that stopped after its install belongs to
// content already in the live file: a folder that cannot take it now (a
// full disk, say) is no reason to keep the user out, and the next start
// tries again.
void write_earlier_reports(Connection& db, const std::filesystem::path& database_path) {
  (void)write_missing_reports(db, database_path);
}

}  // namespace

Result<void> prepare_database(Connection& db, const std::filesystem::path& database_path) {
  auto version = agent::read_schema_version(db);
  if (!version) return std::unexpected(version.error());
  if (*version < agent::oldest_upgradable_version || *version > agent::current_schema_version)
    return agent::migrate_schema(db, database_path.string());
  // Only whether the column check passes matters here: a file holding the
  // current schema's very objects is spared its statements.
  if (*version == agent::current_schema_version &&
      (has_current_schema(db) || agent::validate_schema_columns(db, database_path.string())) &&
      validate_database_integrity(db)) {
    if (auto r = maintain(db); !r) return r;
    write_earlier_reports(db, database_path);
    return load_recovery_status(db);
  }
  if (auto r = run_recovery(db, database_path, *version); !r) return r;
  write_earlier_reports(db, database_path);
  return {};
}

}  // namespace ilvo::models::recovery
