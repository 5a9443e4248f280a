#include "ilvo/models/agent/database.h"

#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <variant>

#include "ilvo/models/agent/maintenance.h"
#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/environment.h"
#include "ilvo/models/startup_span.h"
#include "kit/sync/poisonable.h"
#include "kit/sys/file_lock.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "migration_support.h"

namespace ilvo::models::agent {

namespace {

namespace fs = std::filesystem;
using kit::sqlite::Connection;

// Process-wide and never freed: other threads may still be inside `open`
// while static destructors run at exit.
struct ProcessState {
  kit::sync::Poisonable<std::monostate> opening;         // creating, checking and opening the file
  kit::sync::Poisonable<std::monostate> initialization;  // the one-time preparation
  std::atomic<bool> initialized{false};
};

ProcessState& process_state() {
  static auto* state = new ProcessState;
  return *state;
}

// The error of the last system call on `path`, which it names: a bare
// "Operation not permitted" does not say which file to look at.
std::unexpected<Error> errno_error(const fs::path& path) {
  return std::unexpected(
      Error::message(path.string() + ": " + std::error_code(errno, std::generic_category()).message()));
}

// mkdir -p with 0700 for every folder it makes, then 0700 on the leaf.
Result<void> make_private_directory(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(partial);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return errno_error(dir);
  return {};
}

// Creates the file 0600 before SQLite ever sees it (where a symbolic link
// points, as SQLite would: a file set aside from there leaves the link),
// checks it is a regular file (through symbolic links), forces 0600 and
// opens the connection.
Result<Connection> open_file(const fs::path& path) {
  const int fd = ::open(recovery::file_opened_for(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  else if (errno != EEXIST)
    return errno_error(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error(path);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::message("Ilvo database path must be a regular file"));
  if (::chmod(path.c_str(), 0600) != 0) return errno_error(path);
  const std::string text = path.string();
  kit::sqlite::Connection::Options options{.read_only = false, .create = true, .uri = true, .no_mutex = true};
  auto db = Connection::open(text, options);
  if (!db) return std::unexpected(prefixed("Could not open Ilvo request log: ", db.error()));
  return std::move(*db);
}

Result<void> restrict_sidecar_files(const fs::path& path) {
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::string sidecar = recovery::file_opened_for(path).string() + std::string(suffix);
    struct stat st {};
    if (::stat(sidecar.c_str(), &st) != 0) continue;
    if (::chmod(sidecar.c_str(), 0600) != 0) return errno_error(sidecar);
  }
  return {};
}

Result<std::optional<std::string>> read_default_session_profile_id() {
  const char* raw = std::getenv(default_session_profile_variable.data());
  if (!raw || !*raw) return std::optional<std::string>();
  if (!kit::text::is_valid_utf8(raw)) return std::unexpected(Error::message("Default profile ID must be valid text"));
  return std::optional<std::string>(raw);
}

// The file beside the database that one process holds while it prepares
// the file. The preparation lock above is per process; the browser starts
// the models agent and the runtime together, and the second must wait for
// the first's upgrade, then find the file current, rather than upgrade the
// same file at the same time.
std::string preparation_lock_path(const std::string& path) { return path + ".lock"; }

// Held from before the first connection's settings (switching to WAL needs
// the file to itself) until the preparation ends.
Result<kit::sys::FileLock> take_preparation_lock(const std::string& path) {
  auto lock = kit::sys::FileLock::open(preparation_lock_path(path));
  if (!lock) return std::unexpected(Error::message(lock.error().message));
  if (auto r = lock->lock(); !r) return std::unexpected(Error::message(r.error().message));
  return std::move(*lock);
}

// A file SQLite cannot read as a database at all, moved aside before a new
// one starts in its place: its run folder and what SQLite found.
struct SetAsideFile {
  fs::path run;
  std::string cause;
};

// What SQLite finds wrong with the file when it cannot read even its
// schema (text, random bytes, a bare header); nothing for a file it reads,
// an empty one included, or one it cannot reach for another reason.
std::optional<std::string> unreadable_cause(Connection& db) {
  auto tables = db.query_one<std::int64_t>("SELECT count(*) FROM sqlite_schema");
  if (!tables && tables.error().damaged()) return tables.error().message;
  return std::nullopt;
}

// Runs with the preparation lock held.
Result<void> prepare_once(Connection& db, const std::string& path, const std::optional<SetAsideFile>& set_aside) {
  {
    auto span = StartupSpan::begin("database.schema_validation");
    if (auto r = prepare_database(db, path); !r) return r;
    if (set_aside) {
      if (auto r = recovery::report_unreadable_file(db, path, set_aside->run, set_aside->cause); !r) return r;
    } else {
      // A carry that cannot run now (a full disk, say) keeps no one out:
      // its folder stays as it is for the next start.
      (void)recovery::resume_set_aside_carry(db, path);
    }
    if (auto r = ensure_default_profile(db); !r) return r;
  }
  {
    auto span = StartupSpan::begin("database.prune_requests");
    if (auto r = prune_request_log(db); !r) return r;
  }
  auto span = StartupSpan::begin("database.checkpoint");
  if (auto r = db.execute_batch("PRAGMA wal_checkpoint(PASSIVE);"); !r)
    return std::unexpected(prefixed("Could not checkpoint Ilvo logs: ", r.error()));
  // Set before the span ends: a thread that waited on the lock returns at
  // once instead of running the preparation again.
  process_state().initialized.store(true, std::memory_order_release);
  return {};
}

}  // namespace

Result<void> check_journal_mode(std::string_view selected) {
  if (kit::text::to_ascii_lower(selected) != "wal")
    return std::unexpected(
        Error::message("Could not enable Ilvo database WAL mode: SQLite selected " + std::string(selected)));
  return {};
}

Result<void> apply_connection_settings(Connection& db) {
  if (auto r = db.set_busy_timeout(std::chrono::seconds(5)); !r)
    return std::unexpected(prefixed("Could not configure Ilvo database locking: ", r.error()));
  auto mode = db.query_one<std::string>("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(prefixed("Could not enable Ilvo database WAL mode: ", mode.error()));
  if (auto r = check_journal_mode(mode->value_or("")); !r) return r;
  if (auto r = db.execute_batch("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 1000; "
                                "PRAGMA journal_size_limit = 8388608;");
      !r)
    return std::unexpected(prefixed("Could not configure Ilvo database durability: ", r.error()));
  // This SQLite enforces foreign keys only when asked, per connection.
  if (auto r = db.execute_batch("PRAGMA foreign_keys = ON;"); !r)
    return std::unexpected(prefixed("Could not enable foreign keys: ", r.error()));
  return {};
}

Result<void> prepare_database(Connection& db, std::string_view database_path) {
  return recovery::prepare_database(db, std::filesystem::path(database_path));
}

Result<AgentDatabase> AgentDatabase::open() {
  auto support = application_support_directory();
  if (!support) return std::unexpected(support.error());
  const fs::path data = *support / "Data";
  if (auto r = make_private_directory(data); !r) return std::unexpected(r.error());
  const fs::path path = data / database_file_name;
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(Error::message("Could not open Ilvo request log: the path contains a NUL byte"));

  auto& state = process_state();
  // Until this process has prepared the file, every open waits for whoever
  // prepares it (another process or thread) before touching it at all.
  std::optional<kit::sys::FileLock> preparing;
  if (!state.initialized.load(std::memory_order_acquire)) {
    auto lock = take_preparation_lock(path.string());
    if (!lock) return std::unexpected(lock.error());
    preparing.emplace(std::move(*lock));
    if (auto r = recovery::finish_setting_aside(path); !r) return std::unexpected(r.error());
  }
  auto opened = state.opening.with([&](std::monostate&) { return open_file(path); });
  if (!opened) return std::unexpected(Error::message("Ilvo database opening lock is unavailable"));
  if (!*opened) return std::unexpected(opened->error());
  Connection db = std::move(**opened);
  // A file that is no database at all locks no one out: it is kept, byte
  // for byte, as a recovery run's original, and a new database starts.
  std::optional<SetAsideFile> set_aside;
  if (preparing)
    if (auto cause = unreadable_cause(db)) {
      // Closed without laying its log into it: the file is set aside as the
      // user had it, its log beside it.
      if (auto r = db.set_checkpoint_on_close(false); !r)
        return std::unexpected(prefixed("Could not open Ilvo request log: ", r.error()));
      { Connection closing = std::move(db); }
      auto run = recovery::set_aside_unreadable_file(path, *cause);
      if (!run) return std::unexpected(run.error());
      set_aside = SetAsideFile{std::move(*run), std::move(*cause)};
      auto reopened = state.opening.with([&](std::monostate&) { return open_file(path); });
      if (!reopened) return std::unexpected(Error::message("Ilvo database opening lock is unavailable"));
      if (!*reopened) return std::unexpected(reopened->error());
      db = std::move(**reopened);
    }

  if (auto r = apply_connection_settings(db); !r) return std::unexpected(r.error());
  if (auto r = restrict_sidecar_files(path); !r) return std::unexpected(r.error());
  fs::path logs = *support / "Logs";
  auto store = proxy::open_proxy_credential_store();
  if (!store) return std::unexpected(store.error());
  auto sessions = ilvo::models::max_browser_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  auto profile_id = read_default_session_profile_id();
  if (!profile_id) return std::unexpected(profile_id.error());

  AgentDatabase database{std::move(db), std::move(logs), std::move(*store), *sessions, std::move(*profile_id)};
  if (state.initialized.load(std::memory_order_acquire)) return database;

  auto prepared = state.initialization.with([&](std::monostate&) -> Result<void> {
    if (state.initialized.load(std::memory_order_acquire)) return {};
    return prepare_once(database.connection, path.string(), set_aside);
  });
  if (!prepared) return std::unexpected(Error::message("Ilvo database initialization lock is unavailable"));
  if (!*prepared) return std::unexpected(prepared->error());
  return database;
}

}  // namespace ilvo::models::agent
