#include "brask/state/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kit/text/cause.h"

namespace brask_state {

namespace {

using kit::sqlite::Connection;
using kit::sqlite::SqliteError;
using kit::sqlite::Transaction;

// Tables whose names start with "sqlite_" are SQLite's own, such as sqlite_sequence, and must not
// count as unexpected tables. Views and indexes are not looked at.
constexpr std::string_view user_tables_sql =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";

// The code is passed in because `create_directories` reports through an error_code and the POSIX
// calls through errno.
StateError io_error(const std::filesystem::path& path, int code) {
  return StateError{.kind = StateError::Kind::io,
                    .io_detail = fmt::format("{}: {}", path.string(), std::strerror(code))};
}
StateError sqlite_error(SqliteError e) { return StateError{.kind = StateError::Kind::sqlite, .sqlite = std::move(e)}; }
StateError error(StateError::Kind kind) { return StateError{.kind = kind}; }

// Creates the file when absent (never truncating it) and makes it private.
StateResult<void> prepare_file(const std::filesystem::path& path) {
  // A bare file name has no parent, and creating an empty path would be an error. Folders that
  // already exist are not.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(path.parent_path(), ec.value()));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(path, errno));
  ::close(fd);
  // The mode given to open applies just to a file it creates, so an existing file needs this call.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(io_error(path, errno));
  return {};
}

// Switches to WAL. The busy timeout is zero here, so a locked file answers at
// once and is retried by this loop until the deadline.
StateResult<void> enable_wal(Connection& db, const OpenSettings& settings) {
  // Fixed once before the loop, so it bounds the total time and not each try.
  const auto deadline = std::chrono::steady_clock::now() + settings.wal_deadline;
  for (;;) {
    auto mode = db.query_one<std::string>("PRAGMA journal_mode = WAL");
    if (mode) {
      const std::string value = mode->value_or("");
      const bool wal = value.size() == 3 && std::equal(value.begin(), value.end(), "wal", [](char a, char b) {
                         return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                       });
      if (!wal) return std::unexpected(error(StateError::Kind::wal));
      return {};
    }
    // The time is checked after a try, so even a deadline of zero allows one attempt. Errors other
    // than busy end the loop at once, since waiting would not cure them.
    if (!mode.error().busy() || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(sqlite_error(mode.error()));
    std::this_thread::sleep_for(settings.wal_retry);
  }
}

StateResult<std::vector<std::string>> user_tables(Connection& db) {
  auto stmt = db.prepare(user_tables_sql);
  if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    // A step without a row marks the end of the result, and an empty list is a valid answer.
    if (!*row) return names;
    auto name = stmt->get<std::string>(0);
    if (!name) return std::unexpected(sqlite_error(name.error()));
    names.push_back(std::move(*name));
  }
}

// Brings the file from its version to the newest one, inside the caller's
// transaction.
StateResult<void> migrate(Connection& db, std::span<const std::string_view> migrations) {
  auto version = db.query_one<std::int64_t>("PRAGMA user_version");
  if (!version) return std::unexpected(sqlite_error(version.error()));
  // SQLite reports 0 for a file whose version was never set, which includes a newly created one.
  const std::int64_t v = version->value_or(0);
  const auto n = static_cast<std::int64_t>(migrations.size());
  if (v > n) return std::unexpected(error(StateError::Kind::newer));
  // A negative version was never written by any build: as foreign as none.
  if (v < 0) return std::unexpected(error(StateError::Kind::unversioned));
  // Version 0 is accepted only for a file without tables; otherwise the first migration would run
  // over tables of unknown origin.
  if (v == 0) {
    auto tables = user_tables(db);
    if (!tables) return std::unexpected(tables.error());
    if (!tables->empty()) return std::unexpected(error(StateError::Kind::unversioned));
  }
  // With version 1 and three migrations, this runs entries 1 and 2 of the span and records
  // versions 2 and 3. A file already at the newest version runs nothing. The batches must not
  // begin or commit a transaction themselves, because they run inside the caller's.
  for (std::int64_t k = v + 1; k <= n; ++k) {
    if (auto r = db.execute_batch(migrations[static_cast<std::size_t>(k - 1)]); !r)
      return std::unexpected(sqlite_error(r.error()));
    if (auto r = db.execute_batch(fmt::format("PRAGMA user_version = {}", k)); !r)
      return std::unexpected(sqlite_error(r.error()));
  }
  return {};
}

StateResult<void> check_schema(Connection& db, std::span<const TableSpec> required) {
  auto tables = user_tables(db);
  if (!tables) return std::unexpected(tables.error());
  // The views point into the names held by `required`, which outlives this set.
  std::set<std::string_view> names;
  for (const auto& t : required) names.insert(t.name);
  // Table names in a file are unique, so equal counts plus each found name being required prove
  // that the two sets are the same. The spelling must match in case as well.
  const bool same = tables->size() == required.size() &&
                    std::ranges::all_of(*tables, [&](const std::string& t) { return names.contains(t); });
  if (!same) return std::unexpected(error(StateError::Kind::tables));

  auto columns = db.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!columns) return std::unexpected(sqlite_error(columns.error()));
  for (const auto& table : required) {
    std::set<std::string> present;
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first.
    if (auto r = columns->reset(); !r) return std::unexpected(sqlite_error(r.error()));
    if (auto r = columns->bind(1, table.name); !r) return std::unexpected(sqlite_error(r.error()));
    for (;;) {
      auto row = columns->step();
      if (!row) return std::unexpected(sqlite_error(row.error()));
      if (!*row) break;
      auto name = columns->get<std::string>(0);
      if (!name) return std::unexpected(sqlite_error(name.error()));
      present.insert(std::move(*name));
    }
    for (const auto& column : table.columns)
      if (!present.contains(column))
        return std::unexpected(StateError{.kind = StateError::Kind::columns, .table = table.name});
  }

  auto dangling = db.prepare("PRAGMA foreign_key_check");
  if (!dangling) return std::unexpected(sqlite_error(dangling.error()));
  auto row = dangling->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  if (*row) return std::unexpected(error(StateError::Kind::references));

  auto check = db.prepare("PRAGMA quick_check");
  if (!check) return std::unexpected(sqlite_error(check.error()));
  row = check->step();
  if (!row) return std::unexpected(sqlite_error(row.error()));
  // No row, a NULL and an unreadable value are all treated like a reported problem: nothing but
  // the text "ok" passes.
  auto verdict = *row ? check->get<std::optional<std::string>>(0) : std::optional<std::string>();
  if (!verdict || *verdict != std::optional<std::string>("ok"))
    return std::unexpected(error(StateError::Kind::integrity));
  return {};
}

// The sidecars SQLite made (while this connection is open, both exist) get
// the file's own privacy.
StateResult<void> private_sidecars(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path sidecar = path.string() + suffix;
    // A sidecar that does not exist is no error.
    if (::chmod(sidecar.c_str(), 0600) != 0 && errno != ENOENT) return std::unexpected(io_error(sidecar, errno));
  }
  return {};
}

}  // namespace

std::string StateError::message() const {
  switch (kind) {
    case Kind::io:
      return io_detail;
    case Kind::open:
      return "Could not open state database.";
    case Kind::sqlite:
      return sqlite ? sqlite->message : "SQLite failed.";
    case Kind::wal:
      return "Could not enable state database WAL mode.";
    case Kind::newer:
      return "State database is newer than this build supports.";
    case Kind::unversioned:
      return "Unversioned state database is not supported.";
    case Kind::tables:
      return "State database contains missing or unsupported tables.";
    case Kind::columns:
      return fmt::format("State database is missing required columns in {}.", table);
    case Kind::references:
      return "State database contains invalid references.";
    case Kind::integrity:
      return "State database failed its integrity check.";
  }
  return "State database failed.";
}

std::string StateError::to_string() const {
  // Only the open error needs the cause appended; for a plain SQLite failure the message already
  // is SQLite's own text.
  if (kind == Kind::open && sqlite) return kit::text::with_cause(message(), sqlite->message);
  return message();
}

StateResult<Database> Database::open(const std::filesystem::path& path, std::span<const std::string_view> migrations,
                                     std::span<const TableSpec> tables, const OpenSettings& settings) {
  // Must run before SQLite opens the path, so that the file already exists with its private mode.
  if (auto r = prepare_file(path); !r) return std::unexpected(r.error());

  // No URI names: the file made private above must be the file SQLite opens.
  auto db = Connection::open(path.string(), {.no_mutex = true});
  if (!db) return std::unexpected(StateError{.kind = StateError::Kind::open, .sqlite = db.error()});

  // A zero timeout leaves the waiting to `enable_wal`; with SQLite's own wait in place, each try
  // could block and overrun the deadline.
  if (auto r = db->set_busy_timeout(std::chrono::milliseconds(0)); !r) return std::unexpected(sqlite_error(r.error()));
  if (auto r = enable_wal(*db, settings); !r) return std::unexpected(r.error());
  // Restored before the transaction begins, so that an opener waits for another one's migration
  // and does not fail at once.
  if (auto r = db->set_busy_timeout(settings.busy_timeout); !r) return std::unexpected(sqlite_error(r.error()));
  // These run outside the transaction because SQLite ignores a change of foreign_keys inside one.
  // The setting belongs to the connection and has to be made on each open.
  if (auto r = db->execute_batch("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
                                 "PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 67108864;");
      !r)
    return std::unexpected(sqlite_error(r.error()));

  {
    // Migration and checks are exclusive among openers; dropping the
    // transaction on a failure rolls everything back.
    auto tx = Transaction::begin(*db, Transaction::Mode::immediate);
    // Immediate mode takes the write lock before the version is read, so two openers cannot both
    // see version 0 and run the same migrations.
    if (!tx) return std::unexpected(sqlite_error(tx.error()));
    if (auto r = migrate(*db, migrations); !r) return std::unexpected(r.error());
    // Runs on the migrated but uncommitted schema, so a migration that leaves the wrong tables is
    // undone with the rest.
    if (auto r = check_schema(*db, tables); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(sqlite_error(r.error()));
  }

  // The connection is still open here, which keeps the sidecars in place. This step follows the
  // commit, so an error from it leaves the migrations applied.
  if (auto r = private_sidecars(path); !r) return std::unexpected(r.error());
  return Database(std::move(*db));
}

}  // namespace brask_state
