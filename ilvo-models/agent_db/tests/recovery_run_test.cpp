// Recovery runs on real files: the run folder, backup, report and marker,
// another writer during the run, damaged pages, and interruptions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/report.h"
#include "ilvo/models/recovery/run.h"
#include "kit/json/reader.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class RecoveryRun : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return fs::path(dir.file("Data")); }
  fs::path database() const { return data() / "ilvo-data.sqlite3"; }
  fs::path recovery() const { return data() / "Recovery"; }
  fs::path marker() const { return recovery() / "preserve-browser-storage"; }
  void SetUp() override { fs::create_directories(data()); }

  std::vector<fs::path> run_folders() const { return run_folders_in(data()); }
  std::string prepare(const std::function<void(RunPoint)>& at = {}) {
    auto db = connect(database().string());
    auto version = agent::read_schema_version(db);
    auto r = at ? run_recovery(db, database(), *version, at) : prepare_database(db, database());
    return r ? "ok" : r.error().render_for_stderr();
  }
  // A current database file with one sound row in every table.
  void write_sound_database() {
    auto db = connect(database().string());
    ASSERT_TRUE(agent::migrate_schema(db, database().string()));
    fill_sound_rows(db);
  }
  std::size_t issue_count(const fs::path& folder) {
    return parse_json(read_file(folder / "report.json")).find("issues")->as_array().size();
  }
};

TEST_F(RecoveryRun, CleanUpgradeLeavesBackupReportAndRow) {
  make_fixture(52, database().string(), {"--clean"});
  const auto before = shell(database().string(), ".dump");
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(), health), "ok\n53\n");
  const auto folders = run_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().size(), 36u);
  EXPECT_EQ(fs::status(recovery()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0] / "report.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(shell((folders[0] / "original.sqlite3").string(), ".dump"), before);
  EXPECT_FALSE(fs::exists(marker()));

  // report.json is Python's json.dumps(indent=2, ensure_ascii=False) of itself.
  const auto report = read_file(folders[0] / "report.json");
  auto python = test_support::run_process({"/usr/bin/python3", "-c",
                                           "import json,sys; t=open(sys.argv[1],encoding='utf-8').read(); "
                                           "sys.stdout.write(json.dumps(json.loads(t), indent=2, ensure_ascii=False))",
                                           (folders[0] / "report.json").string()});
  ASSERT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, report);
  const auto value = parse_json(report);
  EXPECT_EQ(value.find("source_version")->as_number().u64(), 52u);
  EXPECT_EQ(value.find("backup_path")->as_string(), (folders[0] / "original.sqlite3").string());
  EXPECT_EQ(value.find("retained")->as_object().size(), 16u);
  EXPECT_FALSE(value.find("retained")->find("recovery_reports"));
  EXPECT_EQ(shell(database().string(),
                  "SELECT count(*), json_array_length(report_json, '$.issues') FROM "
                  "recovery_reports;"),
            "1|0\n");
  auto status = recovery_status();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->issue_count, 0u);
  EXPECT_EQ((*status)->backup_path.as_string(), (folders[0] / "original.sqlite3").string());
}

TEST_F(RecoveryRun, FailedMigrationOfACopyGoesToTheRebuild) {
  make_fixture(20, database().string(), {"--clean", "--break", "fingerprint"});
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(), health), "ok\n53\n");
  const auto folders = run_folders();
  ASSERT_EQ(folders.size(), 1u);
  const auto report = parse_json(read_file(folders[0] / "report.json"));
  ASSERT_GE(issue_count(folders[0]), 1u);
  EXPECT_EQ(report.find("issues")->as_array()[0].find("reason")->as_string(), "Invalid fingerprint settings");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(shell(database().string(), "SELECT count(*) FROM browser_profiles;"), "1\n");

  // The marker stays through a later run that records nothing.
  auto db = connect(database().string());
  exec(db, "PRAGMA user_version = 52;");
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(run_folders().size(), 2u);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(RecoveryRun, ABackupWithoutTablesIsRebuilt) {
  {
    auto db = connect(database().string());
    exec(db, "PRAGMA user_version = 45;");
  }
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(), health), "ok\n53\n");
  const auto report = read_file(run_folders().at(0) / "report.json");
  EXPECT_NE(report.find("\"table\": \"workspace\",\n      \"action\": \"recreated_table\""), std::string::npos)
      << report;
  EXPECT_EQ(report.find("\"projects\",\n      \"action\": \"recreated_table\""), std::string::npos);
}

TEST_F(RecoveryRun, TablesOutsideTheRecoveryTablesStayOnlyInTheBackup) {
  write_sound_database();
  {
    auto db = connect(database().string());
    exec(db,
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES (1, 'kept');"
         "CREATE VIEW note_view AS SELECT * FROM notes; UPDATE events SET payload_json = '{';");
  }
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(), "SELECT name FROM sqlite_schema WHERE name LIKE 'note%';"), "");
  EXPECT_EQ(shell((run_folders().at(0) / "original.sqlite3").string(), "SELECT text FROM notes;"), "kept\n");
  EXPECT_EQ(shell(database().string(), "SELECT count(*) FROM events; SELECT count(*) FROM requests;"), "0\n1\n");
}

TEST_F(RecoveryRun, AnotherWritersCommitStopsTheInstallAndSurvives) {
  make_fixture(52, database().string(), {"--clean"});
  auto outcome = prepare([&](RunPoint point) {
    if (point != RunPoint::backed_up) return;
    auto python = test_support::run_process(
        {"/usr/bin/python3", "-c",
         "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
         "c.execute(\"INSERT INTO requests (id, started_at, status, requested_url) VALUES (77, 1, 'done', 'u')\"); "
         "c.commit()",
         database().string()});
    ASSERT_EQ(python.status, 0) << python.err;
  });
  EXPECT_EQ(outcome,
            "Database changed during recovery. Restart Ilvo to retry with the latest data. The original database is "
            "unchanged.");
  EXPECT_EQ(shell(database().string(), "PRAGMA user_version; SELECT status FROM requests WHERE id = 77;"),
            "52\ndone\n");
  // The next start recovers the newer file, that row included.
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(), "PRAGMA user_version; SELECT status FROM requests WHERE id = 77;"),
            "53\ndone\n");
}

// Version 51's own upgrade takes the country off a Webshare Proxy Server;
// the rebuild does the same instead of leaving the proxy behind.
TEST_F(RecoveryRun, Version51ProxyServerLosesItsCountryNotItsRow) {
  make_fixture(51, database().string(), {"--clean"});
  shell(database().string(),
        "UPDATE proxies SET provider_json = json_set(provider_json, '$.targeting.country', 'us') "
        "WHERE id = 2;");
  ASSERT_EQ(shell(database().string(), "SELECT proxy_session_id FROM browser_profiles WHERE proxy_id = 2;"),
            "sticky-1\n");
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(),
                  "SELECT id, json_type(provider_json, '$.targeting.country') FROM proxies ORDER BY id;"
                  "SELECT id, proxy_session_id IS NULL FROM browser_profiles ORDER BY id;"),
            "1|\n2|null\n3|text\n1|1\n2|0\n");
  const auto report = read_file(run_folders().at(0) / "report.json");
  EXPECT_EQ(report.find("\"table\": \"proxies\",\n      \"id\": 2,"), std::string::npos) << report;
}

TEST_F(RecoveryRun, RunErrorsBeforeAnyChange) {
  auto db = connect();
  EXPECT_EQ(run_recovery(db, "ilvo-data.sqlite3", 52).error().render_for_stderr(),
            "Database recovery needs a data directory");

  // The copy into memory takes every page in one step; a writer holding
  // the file makes it busy.
  write_sound_database();
  auto source = connect(database().string());
  ASSERT_TRUE(source.set_busy_timeout(std::chrono::milliseconds(0)));
  auto writer = connect(database().string());
  exec(writer, "BEGIN EXCLUSIVE; DELETE FROM events;");
  auto memory = connect();
  auto copied = copy_database(source, memory);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().render_for_stderr(),
            "Database backup is busy. Close other database users and restart Ilvo. The original database is "
            "unchanged.");
  exec(writer, "ROLLBACK;");
  ASSERT_TRUE(copy_database(source, memory));
  EXPECT_EQ(rows(memory, "SELECT count(*) FROM events"), "1");
}

TEST_F(RecoveryRun, EveryRunHasItsOwnFolder) {
  make_fixture(52, database().string(), {"--clean"});
  ASSERT_EQ(prepare(), "ok");
  auto db = connect(database().string());
  exec(db, "PRAGMA user_version = 52;");
  ASSERT_EQ(prepare(), "ok");
  const auto folders = run_folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_EQ(shell(database().string(), "SELECT count(*) FROM recovery_reports;"), "2\n");
}

// A file set aside unread, whose start was killed before its report: every
// byte of it and of its side files stays in its folder through later runs,
// and none is left beside the new database to be taken for its own.
TEST_F(RecoveryRun, AFileSetAsideBeforeItsReportIsKeptByLaterRuns) {
  const std::pair<std::string_view, std::string> files[] = {
      {"", "notes the user put here\n"}, {"-journal", "journal bytes"}, {"-wal", "wal bytes"}, {"-shm", "shm bytes"}};
  for (const auto& [suffix, bytes] : files) std::ofstream(database().string() + std::string(suffix)) << bytes;
  auto run = set_aside_unreadable_file(database());
  ASSERT_TRUE(run) << run.error().render_for_stderr();
  for (const auto& [suffix, bytes] : files) EXPECT_FALSE(fs::exists(database().string() + std::string(suffix)));

  make_fixture(52, database().string(), {"--clean"});
  ASSERT_EQ(prepare(), "ok");
  ASSERT_EQ(run_folders().size(), 2u);
  for (const auto& [suffix, bytes] : files)
    EXPECT_EQ(read_file(*run / (std::string(backup_file_name) + std::string(suffix))), bytes) << suffix;
}

// Writes `bytes` over the file at byte `offset`, as dd does.
void patch_file(const fs::path& file, std::int64_t offset, const std::string& bytes) {
  const auto patch = file.string() + ".patch";
  std::ofstream(patch, std::ios::binary) << bytes;
  auto dd = test_support::run_process(
      {"dd", "if=" + patch, "of=" + file.string(), "bs=1", "seek=" + std::to_string(offset), "conv=notrunc"});
  ASSERT_EQ(dd.status, 0) << dd.err;
  fs::remove(patch);
}

// What the sqlite3 shell says to a quick check, errors included.
std::string quick_check(const fs::path& file) {
  auto out = test_support::run_process({"sqlite3", "-batch", file.string(), "PRAGMA quick_check;"});
  return out.out + out.err;
}

TEST_F(RecoveryRun, ADamagedIndexIsRebuiltWithEveryRow) {
  write_sound_database();
  const auto root = std::stoll(
      shell(database().string(), "SELECT rootpage FROM sqlite_schema WHERE name = 'chat_messages_conversation';"));
  const auto page_size = std::stoll(shell(database().string(), "PRAGMA page_size;"));
  // The page keeps its entries but misstates its fragmented bytes: the
  // structure check fails, the rows stay readable.
  patch_file(database(), (root - 1) * page_size + 7, std::string(1, '\x05'));
  EXPECT_NE(quick_check(database()), "ok\n");
  const auto expected = shell(database().string(), "SELECT * FROM chat_messages NOT INDEXED;");

  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(shell(database().string(), health), "ok\n53\n");
  EXPECT_EQ(shell(database().string(), "SELECT * FROM chat_messages;"), expected);
  EXPECT_EQ(issue_count(run_folders().at(0)), 0u);
}

// While alive, `folder` is append-only: entries can be made in it, none
// removed. False when the file system or the process cannot set that.
class AppendOnly {
 public:
  explicit AppendOnly(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    int append_only = flags_ | FS_APPEND_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &append_only) == 0;
  }
  AppendOnly(const AppendOnly&) = delete;
  AppendOnly& operator=(const AppendOnly&) = delete;
  ~AppendOnly() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

// A run that fails after its backup (here the browser storage folder is a
// file, which the profile sequence cannot list) installs nothing, writes no
// report and keeps its backup, once however often the start is retried.
TEST_F(RecoveryRun, AFailedRunKeepsOneBackupAndNoReport) {
  write_sound_database();
  { std::ofstream(data() / "Chromium") << "not a folder"; }
  const auto root =
      std::stoll(shell(database().string(), "SELECT rootpage FROM sqlite_schema WHERE name = 'chat_messages';"));
  const auto page_size = std::stoll(shell(database().string(), "PRAGMA page_size;"));
  std::string garbage(static_cast<std::size_t>(page_size), '\0');
  std::mt19937 random(41);
  for (auto& c : garbage) c = static_cast<char>(random());
  garbage[0] = 0x0d;  // a table leaf whose cells point anywhere
  patch_file(database(), (root - 1) * page_size, garbage);
  const auto damaged = read_file(database());

  const auto first = prepare();
  EXPECT_NE(first.find((data() / "Chromium").string()), std::string::npos) << first;
  EXPECT_TRUE(read_file(database()) == damaged);
  ASSERT_EQ(run_folders().size(), 1u);
  const auto kept = run_folders()[0];
  EXPECT_NE(quick_check(kept / "original.sqlite3"), "ok\n");
  EXPECT_FALSE(fs::exists(kept / "report.json"));

  // A second failed start does not add a second copy of the same bytes.
  EXPECT_EQ(prepare(), first);
  ASSERT_EQ(run_folders().size(), 1u);
  EXPECT_EQ(run_folders()[0], kept);
  EXPECT_TRUE(read_file(database()) == damaged);

  // Unless that folder's lock is held elsewhere: it may be a run still in
  // progress, never one to take over.
  const int held = ::open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(prepare(), first);
  EXPECT_EQ(run_folders().size(), 2u);
  EXPECT_FALSE(fs::exists(kept / "report.json"));
  ::close(held);

  // A fresh folder that cannot be removed again for the failed one (no entry
  // of an append-only Recovery folder can go) is named in the error.
  AppendOnly recovery_folder(data() / "Recovery");
  if (!recovery_folder) GTEST_SKIP() << "no append-only folders here (needs CAP_LINUX_IMMUTABLE)";
  const auto refused = prepare();
  EXPECT_TRUE(refused.starts_with((data() / "Recovery").string() + "/")) << refused;
  EXPECT_TRUE(refused.ends_with(": Operation not permitted")) << refused;
}

TEST_F(RecoveryRun, PreparationDecidesByVersion) {
  struct Case {
    std::int64_t version;
    bool tables;
    const char* outcome;
  };
  const Case cases[] = {
      {2, true, "Ilvo database schema version 2 is older than this build supports"},
      {54, true, "Ilvo database schema version 54 is newer than this build supports"},
      {0, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove_all(data());
    fs::create_directories(data());
    {
      auto db = connect(database().string());
      if (c.tables) exec(db, "CREATE TABLE t (x);");
      exec(db, "PRAGMA user_version = " + std::to_string(c.version));
    }
    EXPECT_TRUE(prepare().starts_with(c.outcome)) << prepare();
    EXPECT_FALSE(fs::exists(recovery()));
  }
  EXPECT_EQ(shell(database().string(), "PRAGMA user_version;"), "53\n");
}

TEST_F(RecoveryRun, AValidCurrentFileIsMaintainedInPlace) {
  write_sound_database();
  {
    auto db = connect(database().string());
    exec(db, std::string("INSERT INTO recovery_reports (report_json) VALUES ('") + valid_report + "');");
  }
  ASSERT_EQ(prepare(), "ok");
  EXPECT_FALSE(fs::exists(recovery()));
  auto status = recovery_status();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->backup_path.as_string(), "/d/Recovery/x/original.sqlite3");

  // One trigger of the current schema missing: not repaired in place.
  auto db = connect(database().string());
  exec(db, "DROP TRIGGER project_in_use;");
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(run_folders().size(), 1u);
  EXPECT_EQ(shell(database().string(), "SELECT count(*) FROM sqlite_schema WHERE name = 'project_in_use';"), "1\n");
}

// A run killed at any moment, in the install transaction included, leaves
// the old file or the fully recovered one, and the next start succeeds.
TEST_F(RecoveryRun, KilledRunsLeaveTheOldOrTheRecoveredFile) {
  const auto original = dir.file("original.sqlite3");
  make_fixture(39, original, {"--clean", "--groups", "1500"});
  const std::string tool = ILVO_AGENT_DB_RECOVERY_TOOL;
  const auto spawn = [&](const fs::path& path, bool pause, int* out_fd) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execl(tool.c_str(), tool.c_str(), path.c_str(), pause ? "--pause-in-install" : nullptr,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    *out_fd = out[0];
    return pid;
  };
  const auto finish = [](pid_t pid, int fd) {
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };

  // Undisturbed, for the time a run takes and the content it leaves.
  const auto reference = data() / "reference" / "ilvo-data.sqlite3";
  fs::create_directories(reference.parent_path());
  fs::copy_file(original, reference);
  int fd = -1;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(finish(spawn(reference, false, &fd), fd), 0);
  const auto undisturbed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string content_sql =
      "SELECT id, session_id, name, storage_id FROM browser_profiles ORDER BY id; SELECT * FROM browser_sessions "
      "ORDER BY id; SELECT session_id, page_tabs_json FROM workspace_sessions ORDER BY session_id;";
  const auto expected = shell(reference.string(), content_sql);

  std::mt19937 random(41);
  int interrupted = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto path = data() / std::to_string(attempt) / "ilvo-data.sqlite3";
    fs::create_directories(path.parent_path());
    fs::copy_file(original, path);
    const bool in_install = attempt % 3 == 0;
    const pid_t pid = spawn(path, in_install, &fd);
    if (in_install) {
      char line[16] = {};
      ASSERT_EQ(::read(fd, line, 11), 11);
      EXPECT_EQ(std::string_view(line), "installing\n");
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(1000, std::max<std::int64_t>(1000, undisturbed))(random)));
    }
    ::kill(pid, SIGKILL);
    if (WIFSIGNALED(finish(pid, fd))) ++interrupted;
    const auto state = shell(path.string(), "PRAGMA integrity_check; PRAGMA user_version;");
    EXPECT_TRUE(state == "ok\n39\n" || state == "ok\n53\n") << state;
    if (in_install) {
      EXPECT_EQ(state, "ok\n39\n");
    }
    ASSERT_EQ(finish(spawn(path, false, &fd), fd), 0);
    EXPECT_EQ(shell(path.string(), health), "ok\n53\n");
    EXPECT_EQ(shell(path.string(), content_sql), expected);
  }
  EXPECT_GT(interrupted, 3);
}

}  // namespace
}  // namespace ilvo::models::recovery
