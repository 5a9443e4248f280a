// Opens per second of AgentDatabase::open once the process has prepared the
// database (the models program opens once per registry operation), against
// a bare sqlite3_open_v2 of the same file with the same flags and pragmas
// and a close. Both run in one process on one file; the ratio is printed at
// the end (goal: at most 2).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "ilvo/models/agent/database.h"
#include "kit/uuid/uuid.h"

namespace {

namespace fs = std::filesystem;

fs::path database_path() {
  static const fs::path root = fs::temp_directory_path() / ("bench-agentdb-" + kit::uuid::new_v4().to_string());
  return root;
}

void BM_AgentDatabaseOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto db = ilvo::models::agent::AgentDatabase::open();
    if (!db) {
      state.SkipWithError(db.error().render_for_stderr().c_str());
      return;
    }
    benchmark::DoNotOptimize(db->connection.handle());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentDatabaseOpen);

void BM_BareSqliteOpen(benchmark::State& state) {
  const std::string path = (database_path() / "Ilvo" / "Data" / "ilvo-data.sqlite3").string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(stmt) != SQLITE_ROW) rc = SQLITE_ERROR;
    sqlite3_finalize(stmt);
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db,
                        "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 1000; "
                        "PRAGMA journal_size_limit = 8388608; PRAGMA foreign_keys = ON;",
                        nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) {
      state.SkipWithError("bare open failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSqliteOpen);

// Keeps the time per open of each benchmark to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("XDG_DATA_HOME", database_path().c_str(), 1);
  ::unsetenv("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME");
  ::unsetenv("ILVO_MAX_BROWSER_SESSIONS");
  // The first open of the process prepares the database; it is not measured.
  if (auto first = ilvo::models::agent::AgentDatabase::open(); !first) {
    std::fprintf(stderr, "first open failed: %s\n", first.error().render_for_stderr().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.seconds_.find("BM_AgentDatabaseOpen");
  const auto bare = reporter.seconds_.find("BM_BareSqliteOpen");
  if (ours != reporter.seconds_.end() && bare != reporter.seconds_.end())
    std::printf("AgentDatabase::open / bare open: %.2fx (%.1f us vs %.1f us; goal <= 2)\n", ours->second / bare->second,
                ours->second * 1e6, bare->second * 1e6);
  std::error_code ignored;
  fs::remove_all(database_path(), ignored);
  return 0;
}
