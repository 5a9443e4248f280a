// The first opening of an agent database, in one run:
//
//   prepare     prepare_database on a valid version-53 file (the full
//               validation, the maintenance transaction, the status), against
//               a bare open plus PRAGMA quick_check of the same file, on a
//               small and a large database; then the time of each check of
//               one validation of the large file, the checks run one after
//               another (the first open runs them at once on a file that
//               large).
//   recovery    a 100k-row file with one damaged row forced through the
//               row-by-row rebuild and installed, against the sqlite3 shell's
//               .backup plus a copy of every table into an in-memory
//               database; rows per second, the ratio, and the peak memory of
//               one recovery in a child process.
//   upgrade     a large version-45 file (the fixture writer's rows, 20k
//               browser profiles with their workspace sessions and tabs)
//               brought to the current version by the first open (its
//               migrated copy installed), against the same first open by
//               the row-by-row rebuild (backup, rebuild, the steps that
//               finish a candidate, install), what every old file took
//               before its migrated copy passed the validation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "ilvo/models/agent/database.h"
#include "ilvo/models/agent/maintenance.h"
#include "ilvo/models/agent/migrations.h"
#include "ilvo/models/agent/schema.h"
#include "ilvo/models/recovery/integrity.h"
#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/rebuild.h"
#include "ilvo/models/recovery/run.h"
#include "ilvo/models/recovery/tables.h"
#include "kit/uuid/uuid.h"

namespace {

namespace fs = std::filesystem;
using kit::sqlite::Connection;

const fs::path& root() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / ("bench-agentdb-prepare-" + kit::uuid::new_v4().to_string());
    fs::create_directories(p);
    return p;
  }();
  return path;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Opened as AgentDatabase::open opens it: WAL, synchronous NORMAL, foreign
// keys, the busy timeout. Both sides of each comparison open this way.
Connection open_file(const fs::path& path) {
  auto db = Connection::open(path.string());
  if (!db) die(db.error().message);
  if (auto r = ilvo::models::agent::apply_connection_settings(*db); !r) die(r.error().render_for_stderr());
  return std::move(*db);
}

void run(Connection& db, const std::string& sql) {
  if (auto r = db.execute_batch(sql); !r) die(sql.substr(0, 80) + ": " + r.error().message);
}

// A valid current database: `groups` browser profiles, each with an open tab
// and one conversation, `messages` messages with about 2 KB of completed
// work each, and `events` request-log events.
fs::path make_database(const std::string& name, int groups, int messages, int events) {
  const fs::path dir = root() / name;
  fs::create_directories(dir);
  const fs::path path = dir / "ilvo-data.sqlite3";
  auto db = open_file(path);
  if (auto r = ilvo::models::agent::migrate_schema(db, path.string()); !r) die(r.error().render_for_stderr());
  if (auto r = ilvo::models::agent::ensure_default_profile(db); !r) die(r.error().render_for_stderr());
  const std::string work = "'{\"elapsedTime\":1.5,\"activities\":[],\"note\":\"' || hex(zeroblob(1000)) || '\"}'";
  run(db,
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(groups) +
          ")"
          " INSERT INTO browser_profiles (id, session_id, name, session_profile_name, created_at) "
          "SELECT i, 'Group' || i, 'Group' || i, 'Default', 1700000000 + i FROM n;"
          "INSERT INTO browser_sessions (id, group_id, created_at) SELECT id, id, created_at FROM browser_profiles;"
          "INSERT INTO workspace (id, revision) VALUES (1, 1);"
          "INSERT INTO workspace_sessions (session_id, position, is_closed, network_paused, bottom_panel, "
          "chat_presented, selected_tool, usage_json, next_sequence, page_tabs_json) "
          "SELECT session_id, id - 1, 0, 0, 0, 1, 'info', '{}', 2, "
          "'{\"pageTabs\":[{\"id\":\"Session' || id || '\"}],\"selectedPageTabID\":\"Session' || id || '\"}' "
          "FROM browser_profiles;"
          "INSERT INTO chat_conversations (id, session_id, position, title, draft) "
          "SELECT printf('c0ffee00-0000-4000-8000-%012d', id), session_id, 0, 'Notes', '' FROM browser_profiles;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(messages) +
          ")"
          " INSERT INTO chat_messages (id, conversation_id, position, role, content, completed_work_json) "
          "SELECT printf('a0000000-0000-4000-8000-%012d', i), printf('c0ffee00-0000-4000-8000-%012d', "
          "1 + i % " +
          std::to_string(groups) + "), i, 'assistant', 'done', " + work +
          " FROM n;"
          "INSERT INTO requests (id, started_at, status, requested_url) VALUES (1, 1700000000, 'completed', "
          "'https://a.example/');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(events) +
          ")"
          " INSERT INTO events (request_id, created_at, event, payload_json) "
          "SELECT 1, 1700000000 + i, 'progress', '{\"bytes\":' || i || '}' FROM n;"
          "COMMIT;");
  if (auto r = ilvo::models::recovery::validate_database_integrity(db); !r)
    die(name + " is not valid: " + r.error().render_for_stderr());
  return path;
}

const fs::path& small_database() {
  static const fs::path path = make_database("small", 10, 100, 100);
  return path;
}
const fs::path& large_database() {
  static const fs::path path = make_database("large", 1000, 100000, 100000);
  return path;
}
const fs::path& database(int which) { return which == 0 ? small_database() : large_database(); }

void BM_PrepareValidDatabase(benchmark::State& state) {
  const auto& path = database(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = open_file(path);
    if (auto r = ilvo::models::recovery::prepare_database(db, path); !r) {
      state.SkipWithError(r.error().render_for_stderr().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PrepareValidDatabase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareOpenQuickCheck(benchmark::State& state) {
  const auto& path = database(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = open_file(path);
    auto ok = db.query_one<std::string>("PRAGMA quick_check");
    if (!ok || ok->value_or("") != "ok") {
      state.SkipWithError("quick_check failed");
      return;
    }
  }
}
BENCHMARK(BM_BareOpenQuickCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 100k rows: 1k profiles with their tabs, 49k messages, 49k events; one
// event's payload is not JSON, so the file fails validation and the
// migrated copy too, and the rebuild carries every other row.
const fs::path& damaged_source() {
  static const fs::path path = [] {
    auto p = make_database("damaged", 1000, 49000, 48996);
    auto db = open_file(p);
    run(db, "UPDATE events SET payload_json = '{' WHERE id = 777;");
    return p;
  }();
  return path;
}

std::int64_t row_count(const fs::path& path) {
  auto db = open_file(path);
  std::int64_t total = 0;
  for (auto table : ilvo::models::recovery::recovery_tables) {
    auto n = db.query_one<std::int64_t>("SELECT count(*) FROM " + ilvo::models::recovery::quote_identifier(table));
    if (n) total += n->value_or(0);
  }
  return total;
}

// A fresh copy of the damaged file in its own data folder.
fs::path fresh_copy(int n) {
  const fs::path dir = root() / ("run" + std::to_string(n));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(damaged_source(), dir / "ilvo-data.sqlite3");
  return dir / "ilvo-data.sqlite3";
}

void BM_RecoverDamagedDatabase(benchmark::State& state) {
  const std::int64_t rows = row_count(damaged_source());
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = fresh_copy(n++);
    auto db = open_file(path);
    state.ResumeTiming();
    if (auto r = ilvo::models::recovery::prepare_database(db, path); !r) {
      state.SkipWithError(r.error().render_for_stderr().c_str());
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_second"] = benchmark::Counter(
      static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecoverDamagedDatabase)->Unit(benchmark::kMillisecond)->Iterations(3);

// A version-45 file as an older build left it, written by the fixture writer.
const fs::path& old_source() {
  static const fs::path path = [] {
    const fs::path p = root() / "old" / "ilvo-data.sqlite3";
    fs::create_directories(p.parent_path());
    const std::string command =
        "/usr/bin/python3 '" ILVO_AGENT_DB_FIXTURE_SCRIPT "' 45 '" + p.string() + "' --clean --groups 20000";
    if (std::system(command.c_str()) != 0) die("make_agent_db.py failed");
    return p;
  }();
  return path;
}

// A copy of the version-45 file in a data folder of its own.
fs::path old_copy(const std::string& name) {
  const fs::path dir = root() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(old_source(), dir / "ilvo-data.sqlite3");
  return dir / "ilvo-data.sqlite3";
}

void BM_UpgradeVersion45Database(benchmark::State& state) {
  const std::int64_t rows = row_count(old_source());
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = old_copy("upgrade" + std::to_string(n++));
    auto db = open_file(path);
    state.ResumeTiming();
    if (auto r = ilvo::models::recovery::prepare_database(db, path); !r) {
      state.SkipWithError(r.error().render_for_stderr().c_str());
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_UpgradeVersion45Database)->Unit(benchmark::kMillisecond)->Iterations(3);

// fsync of one file.
bool flush(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// What the same upgrade cost while every old file took the rebuild: the
// backup, the row upgrade of each row into a fresh in-memory schema, the
// steps that finish a candidate (fingerprint refresh, profile sequence,
// column check, full validation) and the install, on a copy of the same
// file.
void BM_RebuildVersion45Database(benchmark::State& state) {
  namespace recovery = ilvo::models::recovery;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = old_copy("rebuild" + std::to_string(n++));
    const fs::path dir = path.parent_path();
    auto live = open_file(path);
    state.ResumeTiming();
    auto counter = live.query_one<std::int64_t>("PRAGMA data_version");
    if (!counter) die(counter.error().message);
    const fs::path backup_path = dir / "original.sqlite3";
    // The backup as a run makes it, flushed as a run flushes it.
    auto r = recovery::backup_live(live, backup_path);
    if (r && !flush(backup_path)) die("the backup could not be flushed");
    auto backup = Connection::open(backup_path.string());
    if (!backup) die(backup.error().message);
    auto fresh = recovery::open_reference_database();
    if (!fresh) die(fresh.error().render_for_stderr());
    std::vector<recovery::RecoveryIssue> issues;
    if (r) r = ilvo::models::agent::configure_connection(*backup);
    if (r) r = recovery::rebuild_from_backup(*fresh, *backup, 45, issues);
    if (r) r = recovery::finish_candidate(*fresh, path);
    if (r) r = recovery::install_recovery_candidate(live, *fresh, counter->value_or(0), {});
    if (!r) {
      state.SkipWithError(r.error().render_for_stderr().c_str());
      return;
    }
  }
}
BENCHMARK(BM_RebuildVersion45Database)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShellBackupAndMemoryCopy(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = fresh_copy(100 + n++);
    const auto backup = path.parent_path() / "backup.sqlite3";
    std::string script = ".backup '" + backup.string() + "'\n.open :memory:\nATTACH '" + backup.string() + "' AS b;\n";
    for (auto table : ilvo::models::recovery::recovery_tables)
      script += "CREATE TABLE " + std::string(table) + " AS SELECT * FROM b." + std::string(table) + ";\n";
    const auto script_path = path.parent_path() / "copy.sql";
    std::FILE* f = std::fopen(script_path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    const std::string command = "sqlite3 -batch '" + path.string() + "' < '" + script_path.string() + "'";
    { auto wal = open_file(path); }  // the live file in WAL mode, as ours is
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
}
BENCHMARK(BM_ShellBackupAndMemoryCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peak resident memory of one recovery, in a child of its own.
long recovery_peak_kib() {
  const auto path = fresh_copy(999);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = open_file(path);
    ::_exit(ilvo::models::recovery::prepare_database(db, path) ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void print_breakdown() {
  using ilvo::models::recovery::IntegrityOptions;
  for (int which = 0; which < 2; ++which) {
    auto db = open_file(database(which));
    bool at_once = false;
    if (auto r =
            ilvo::models::recovery::validate_database_integrity(db, {}, IntegrityOptions{.checked_at_once = &at_once});
        !r)
      die(r.error().render_for_stderr());
    std::printf("%s file: checks run %s at first open\n", which ? "Large" : "Small",
                at_once ? "at once on several connections" : "one after another");
  }
  auto db = open_file(large_database());
  const char* names[] = {"structure", "quick_check", "foreign_keys", "proxies", "loaders", "rows"};
  auto last = std::chrono::steady_clock::now();
  std::printf("\nValidation of the large file, by check, one after another:\n");
  auto r = ilvo::models::recovery::validate_database_integrity(
      db,
      [&](ilvo::models::recovery::IntegrityCheck c) {
        const auto now = std::chrono::steady_clock::now();
        std::printf("  %-13s %9.2f ms\n", names[static_cast<int>(c)],
                    std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
      },
      IntegrityOptions{.parallel_from_bytes = std::numeric_limits<std::uint64_t>::max()});
  if (!r) die(r.error().render_for_stderr());
}

class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string& ours, const std::string& peer) {
      if (times_.count(ours) && times_.count(peer) && times_[peer] > 0)
        std::printf("%-44s / %-40s = %.2fx\n", ours.c_str(), peer.c_str(), times_[ours] / times_[peer]);
    };
    std::printf("\n");
    ratio("BM_PrepareValidDatabase/0", "BM_BareOpenQuickCheck/0");
    ratio("BM_PrepareValidDatabase/1", "BM_BareOpenQuickCheck/1");
    ratio("BM_RecoverDamagedDatabase/iterations:3", "BM_ShellBackupAndMemoryCopy/iterations:3");
    ratio("BM_UpgradeVersion45Database/iterations:3", "BM_RebuildVersion45Database/iterations:3");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_breakdown();
  std::printf("Peak resident memory of one recovery of the 100k-row file: %ld KiB\n", recovery_peak_kib());
  std::error_code ec;
  fs::remove_all(root(), ec);
  benchmark::Shutdown();
  return 0;
}
