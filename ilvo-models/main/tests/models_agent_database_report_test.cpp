// The built models agent killed after a recovery run's report row is in
// the live file and before its report.json is written (the test build's
// switch stops it there), then started again: the next start writes the
// report from the row, once, as the run would have written it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/text/replace.h"
#include "refused_files.h"
#include "test_support/agent_database_files.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::run_process;

using agent_database_files::files_in;
using agent_database_files::read_file;
using agent_database_files::shell;

using agent_database_files::Home;

using refused_files::LogHolder;
using refused_files::refuse_page_size;
using refused_files::write_refused_file;

// JSON text as a recovery_reports row stores it (compact, one line).
std::string compact_json_text(const std::string& text) {
  ProcessOptions options;
  options.input = text;
  auto out = run_process({"/usr/bin/python3", "-c",
                          "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), "
                          "separators=(',',':'), ensure_ascii=False) + '\\n')"},
                         options);
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

// A report.json so.
std::string compact_json(const fs::path& report) { return compact_json_text(read_file(report)); }

// A socket bound in `folder` as `name`: a file there that no open reads.
void bind_socket(const fs::path& folder, const std::string& name) {
  const auto bound = run_process({"/usr/bin/python3", "-c",
                                  "import os,socket,sys; os.chdir(sys.argv[1]); "
                                  "socket.socket(socket.AF_UNIX).bind(sys.argv[2])",
                                  folder.string(), name});
  ASSERT_EQ(bound.status, 0) << bound.err;
}

class ModelsAgentDatabaseReport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ilvo-models-report-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Home home(const std::string& name) {
    Home h{root_ / name / "share"};
    fs::remove_all(root_ / name);
    fs::create_directories(h.data());
    return h;
  }

  // One models agent (the test build with the kill switch when `killed`)
  // that lists its providers, which opens the database.
  // With `no_hard_links`, as on a file system that has none; `command`
  // runs it (prlimit, say).
  test_support::ProcessOutcome start(const Home& h, bool killed,
                                     const char* kill_switch = "ILVO_MODELS_KILL_AFTER_INSTALL",
                                     bool no_hard_links = false, std::vector<std::string> command = {}) {
    ProcessOptions options;
    options.input = std::string(refused_files::open_request);
    options.env["XDG_DATA_HOME"] = h.share.string();
    if (killed) options.env[kill_switch] = "1";
    if (no_hard_links) command.push_back(ILVO_NO_HARD_LINKS_PROGRAM);
    for (std::string arg : {std::string(killed ? ILVO_MODELS_TEST_SWITCHES_PROGRAM : ILVO_MODELS_PROGRAM),
                            std::string("--models-agent"), std::string("--keychain-service"), std::string("ilvo-test"),
                            std::string("--models-directory"), (root_ / "models").string()})
      command.push_back(std::move(arg));
    return run_process(command, options);
  }

  // The models agent with each file it writes held to 256 KiB (the file
  // size limit): a new database and its report fit, the log of carried rows
  // of a bigger file does not.
  test_support::ProcessOutcome start_with_file_limit(const Home& h) {
    return refused_files::start_with_file_limit(h, root_ / "models", "512");
  }

  // A refused file of 1,500 groups and 3,000 messages as the first start
  // that the file size limit stops leaves it: in `run`, marked carry-failed.
  void leave_failed_carry(const Home& h, fs::path& run) {
    write_refused_file(h.database(), "1500", "3000");
    const auto stopped = start_with_file_limit(h);
    ASSERT_EQ(stopped.out.find(R"("type":"error")"), std::string::npos) << stopped.out;
    ASSERT_EQ(h.run_folders().size(), 1u);
    ASSERT_EQ(files_in(h.run_folders()[0]), "carry-failed original.sqlite3 report.json set-aside");
    run = h.run_folders()[0];
  }

  fs::path root_;
};

TEST_F(ModelsAgentDatabaseReport, AReportCutOffByAKillIsWrittenFromTheLiveFileOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;  // the database file as the user has it
    const char* left;                            // the run folder after the kill
    const char* healed;                          // and after the next start
  } cases[] = {
      {"an upgrade (the migrated copy)",
       [](const fs::path& path) {
         auto out = run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "45", path.string(), "--clean"});
         ASSERT_EQ(out.status, 0) << out.err;
       },
       "original.sqlite3", "original.sqlite3 report.json"},
      {"a rebuild that sets a project aside",
       [](const fs::path& path) {
         auto out = run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "47", path.string(), "--clean"});
         ASSERT_EQ(out.status, 0) << out.err;
         shell(path, "UPDATE workspace SET projects_json = replace(projects_json, '\"proj-a\"', '\"proj a\"');");
       },
       "original.sqlite3", "original.sqlite3 report.json"},
      {"a damaged database whose pages' rows are carried, set aside",
       [](const fs::path& path) {
         auto out = run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "45", path.string(), "--clean"});
         ASSERT_EQ(out.status, 0) << out.err;
         refuse_page_size(path);
       },
       "original.sqlite3 set-aside", "original.sqlite3 report.json set-aside"},
      {"a file that is not a database, set aside",
       [](const fs::path& path) { std::ofstream(path, std::ios::binary) << "notes the user put here\n"; },
       "original.sqlite3 set-aside", "original.sqlite3 report.json set-aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What a run that is not stopped writes.
    const Home twin = home("twin");
    c.write(twin.database());
    ASSERT_EQ(start(twin, false).status, 0);
    ASSERT_EQ(twin.run_folders().size(), 1u);
    const auto expected = twin.portable(read_file(twin.run_folders()[0] / "report.json"));
    ASSERT_NE(expected, "");

    const Home user = home("user");
    c.write(user.database());
    const auto killed = start(user, true);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    const auto folders = user.run_folders();
    ASSERT_EQ(folders.size(), 1u);
    const fs::path run = folders[0];
    EXPECT_EQ(files_in(run), c.left);
    EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");

    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      const auto out = start(user, false);
      ASSERT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(out.out.find(R"("type":"error")"), std::string::npos) << out.out;
      EXPECT_EQ(user.run_folders(), folders);
      EXPECT_EQ(files_in(run), c.healed);
      const auto report = read_file(run / "report.json");
      EXPECT_EQ(user.portable(report), expected);
      struct stat st {};
      ASSERT_EQ(::stat((run / "report.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The row it was written from, and no second one.
      EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
      EXPECT_EQ(compact_json(run / "report.json"), shell(user.database(), "SELECT report_json FROM recovery_reports;"));
    }
    EXPECT_EQ(shell(user.database(), "PRAGMA integrity_check; PRAGMA user_version;"), "ok\n53\n");
  }
}

// A file SQLite refuses, set aside, whose carry into the new database is
// killed before its install commits: the next start carries it as an
// unstopped start does, once. But once anything is saved in the new
// database, a folder left so is never carried over it, only reported.
TEST_F(ModelsAgentDatabaseReport, ACarryKilledBeforeItsInstallResumesAtTheNextStart) {
  auto write = [](const fs::path& path) { write_refused_file(path); };
  const char* counts = "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;";
  const Home twin = home("twin");
  write(twin.database());
  ASSERT_EQ(start(twin, false).status, 0);
  ASSERT_EQ(twin.run_folders().size(), 1u);
  const auto expected = twin.portable(read_file(twin.run_folders()[0] / "report.json"));
  const auto carried = shell(twin.database(), counts);
  ASSERT_NE(carried, shell(twin.database(), "SELECT 1; SELECT 0;"));

  for (bool saved_since : {false, true}) {
    SCOPED_TRACE(saved_since ? "something saved since" : "nothing saved since");
    const Home user = home("user");
    write(user.database());
    const auto killed = start(user, true, "ILVO_MODELS_KILL_WHILE_INSTALLING");
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_EQ(user.run_folders().size(), 1u);
    const fs::path run = user.run_folders()[0];
    EXPECT_EQ(files_in(run), "original.sqlite3 set-aside");
    if (saved_since) {
      // A start of a build that did not carry it, then a model's folder saved.
      shell(user.database(), "INSERT INTO model_locations (model_id, directory) VALUES ('qwen3-0.6b', '/models');");
    }
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      const auto out = start(user, false);
      ASSERT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(user.run_folders().size(), 1u);
      if (saved_since) {
        // Not carried over what was saved, and reported, once.
        EXPECT_EQ(files_in(run), "original.sqlite3 report.json set-aside");
        EXPECT_EQ(
            shell(user.database(), "SELECT count(*) FROM model_locations; SELECT count(*) FROM recovery_reports;"),
            "1\n1\n");
        EXPECT_NE(read_file(run / "report.json")
                      .find("a new database was started; the rows its pages still hold were not carried, as the new "
                            "database held saved data first"),
                  std::string::npos)
            << read_file(run / "report.json");
        continue;
      }
      EXPECT_EQ(files_in(run), "original.sqlite3 report.json set-aside");
      EXPECT_EQ(user.portable(read_file(run / "report.json")), expected);
      EXPECT_EQ(shell(user.database(), counts), carried);
      EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
    }
    EXPECT_EQ(shell(user.database(), "PRAGMA integrity_check; PRAGMA user_version;"), "ok\n53\n");
  }
}

// A file SQLite refuses, carried on a full disk: a real one, a tmpfs as
// small as the margin, mounted in a mount namespace of the test's own over
// the data home, so every file of the start (the new database, its log,
// the report, the marks) shares the room. Whatever the margin stopped,
// once the disk is grown the next start leaves what an unstopped start
// leaves, once; and once anything is saved in the new database first, its
// rows are not carried over it, the folder is reported, and what was saved
// stays.
TEST_F(ModelsAgentDatabaseReport, ACarryStoppedByAFullDiskResumesOnceThereIsRoom) {
  const fs::path damaged = root_ / "damaged.sqlite3";
  fs::create_directories(root_);
  write_refused_file(damaged);
  const char* counts = "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;";
  // The room a file, or a folder's files, take on the disk.
  auto allocated = [](const fs::path& path) {
    std::uintmax_t total = 0;
    auto add = [&](const fs::path& file) {
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    };
    if (!fs::is_directory(path))
      add(path);
    else
      for (const auto& entry : fs::recursive_directory_iterator(path)) add(entry.path());
    return total;
  };
  const Home twin = home("twin");
  fs::copy_file(damaged, twin.database());
  ASSERT_EQ(start(twin, false).status, 0);
  ASSERT_EQ(twin.run_folders().size(), 1u);
  const auto expected = twin.portable(read_file(twin.run_folders()[0] / "report.json"));
  const auto carried = shell(twin.database(), counts);
  const auto none = shell(twin.database(), "SELECT 0; SELECT 0;");
  ASSERT_NE(carried, none);
  ASSERT_EQ(files_in(twin.run_folders()[0]), "original.sqlite3 report.json set-aside");
  // What an unstopped start adds to the disk beyond the file it sets aside.
  const std::uintmax_t need = allocated(twin.share) - allocated(damaged);

  // One user's first start with `margin` bytes of room: on a disk that
  // much larger than the file (`disk`), or with each file it writes held to
  // 64 KiB more than that (`file`, the file size limit: a log that cannot
  // grow beside a report that still fits); or (`inodes`) with each file
  // held to 256 KiB, which the new database fits in and the carried rows do
  // not, on a disk of `margin` files (a full disk that refuses even an
  // empty file). Then (when `save` is given, and that start answered) that
  // SQL run, the room given back, and two more starts. The home is copied
  // out after each start.
  const std::string script = R"(set -e
share=$1; kind=$2; margin=$3; save=$4; out=$5; damaged=$6; shift 6
mkdir -p "$share"
size=512m
[ "$kind" = disk ] && size=$(( $(stat -c %b "$damaged") * 512 + 65536 + margin ))
files=1000000
[ "$kind" = inodes ] && files=$margin
mount -t tmpfs -o size=$size,nr_inodes=$files,mode=0755 tmpfs "$share"
mkdir -p "$share/Ilvo/Data"
cp "$damaged" "$share/Ilvo/Data/ilvo-data.sqlite3"
limit=unlimited
[ "$kind" = file ] && limit=$(( (65536 + margin) / 512 ))
[ "$kind" = inodes ] && limit=512
( trap '' XFSZ; ulimit -f $limit; exec "$@" ) < "$out/input" > "$out/first.out" 2> "$out/first.err" || true
mkdir -p "$out/first"; cp -a "$share/." "$out/first/"
if [ -n "$save" ] && ! grep -q '"type":"error"' "$out/first.out"; then
  sqlite3 "$share/Ilvo/Data/ilvo-data.sqlite3" "$save"
  touch "$out/saved"
fi
mount -o remount,size=512m,nr_inodes=1000000 "$share"
"$@" < "$out/input" > "$out/second.out" 2> "$out/second.err"
mkdir -p "$out/second"; cp -a "$share/." "$out/second/"
"$@" < "$out/input" > "$out/third.out" 2> "$out/third.err"
mkdir -p "$out/third"; cp -a "$share/." "$out/third/"
)";
  std::vector<std::uintmax_t> margins{0, 4096, 8192, 16384};
  for (int k = 1; k <= 10; ++k) margins.push_back(need * static_cast<std::uintmax_t>(k) / 8);
  // What the user saves before the room is given back, and how to see it
  // kept: a row added, and a row a new database starts with edited (the
  // row counts stay those of a new database).
  struct Save {
    const char* name;
    const char* sql;
    const char* check;
    const char* kept;
  };
  const Save nothing{"nothing saved", "", "SELECT count(*) FROM model_locations;", "0\n"};
  const Save saves[] = {
      nothing,
      {"a model's folder saved", "INSERT INTO model_locations (model_id, directory) VALUES ('qwen3-0.6b', '/models');",
       "SELECT count(*) FROM model_locations;", "1\n"},
      {"the Default profile edited", "UPDATE session_profiles SET adblock_enabled = 0 WHERE name = 'Default';",
       "SELECT group_concat(adblock_enabled) FROM session_profiles WHERE name = 'Default';", "0\n"},
  };
  int stopped = 0, resumed = 0, saved_first = 0;
  // Enough files for the start's folders and files, and one short of each.
  std::vector<std::uintmax_t> file_counts;
  for (std::uintmax_t k = 8; k <= 20; ++k) file_counts.push_back(k);
  for (const char* kind : {"disk", "file", "inodes"})
    for (const std::uintmax_t margin : std::string_view(kind) == "inodes" ? file_counts : margins) {
      // A full disk answers no start that could save: nothing to save there.
      for (const Save& save : std::string_view(kind) != "file" ? std::span(&nothing, 1) : std::span(saves)) {
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(margin) +
                     (std::string_view(kind) == "inodes" ? " files, " : " bytes, ") + save.name);
        const Home user = home("user");
        const fs::path out = root_ / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::ofstream(out / "input") << refused_files::open_request;
        std::vector<std::string> command{"/usr/bin/unshare"};
        if (::geteuid() != 0) command.push_back("-r");
        for (std::string arg : {"-m", "/bin/sh", "-c", script.c_str(), "sh"}) command.push_back(arg);
        for (std::string arg : {user.share.string(), std::string(kind), std::to_string(margin), std::string(save.sql),
                                out.string(), damaged.string()})
          command.push_back(arg);
        for (std::string arg :
             {std::string(ILVO_MODELS_PROGRAM), std::string("--models-agent"), std::string("--keychain-service"),
              std::string("ilvo-test"), std::string("--models-directory"), (root_ / "models").string()})
          command.push_back(arg);
        ProcessOptions options;
        options.env["XDG_DATA_HOME"] = user.share.string();
        const auto ran = run_process(command, options);
        ASSERT_EQ(ran.status, 0) << ran.err << read_file(out / "second.err");
        // The state each start left, read where it was copied out to.
        auto at = [&](const char* when) { return out / when / "Ilvo" / "Data"; };
        auto folders_at = [&](const char* when) { return agent_database_files::run_folders(at(when)); };
        bool first_carried = false;
        try {
          first_carried = shell(at("first") / "ilvo-data.sqlite3", counts) == carried;
        } catch (const std::exception&) {
          // No tables yet: the start stopped before it made them.
        }
        if (!first_carried) ++stopped;
        const bool saved = fs::exists(out / "saved");
        if (saved && !first_carried) ++saved_first;
        for (const char* when : {"second", "third"}) {
          SCOPED_TRACE(when);
          EXPECT_EQ(read_file(out / (std::string(when) + ".out")).find(R"("type":"error")"), std::string::npos)
              << read_file(out / (std::string(when) + ".out"));
          const auto folders = folders_at(when);
          ASSERT_EQ(folders.size(), 1u);
          EXPECT_EQ(files_in(folders[0]), "original.sqlite3 report.json set-aside");
          const fs::path database = at(when) / "ilvo-data.sqlite3";
          EXPECT_EQ(
              shell(database, "PRAGMA integrity_check; PRAGMA user_version; SELECT count(*) FROM recovery_reports;"),
              "ok\n53\n1\n");
          auto report = read_file(folders[0] / "report.json");
          if (!saved || first_carried) {
            EXPECT_EQ(shell(database, counts), carried);
            std::string portable = report;
            kit::text::replace_all(portable, (user.data() / "Recovery" / folders[0].filename()).string(), "<run>");
            kit::text::replace_all(portable, user.data().string(), "<data>");
            EXPECT_EQ(portable, expected);
            if (!first_carried && std::string_view(when) == "second") ++resumed;
          } else {
            // Saved first: not carried over it, and the report says where the
            // rows are.
            EXPECT_EQ(shell(database, counts), none);
            EXPECT_NE(report.find("its bytes are kept unchanged in the original backup and a new database was started"),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find("held saved data first"), std::string::npos) << report;
            EXPECT_EQ(report.find("a later start carries them"), std::string::npos) << report;
          }
          if (saved) {
            EXPECT_EQ(shell(database, save.check), save.kept);
          }
        }
      }
    }
  // The margins reach from a start that carries nothing to one that carries all.
  EXPECT_GT(stopped, 4);
  EXPECT_GT(resumed, 2);
  EXPECT_GT(saved_first, 0);
}

// A file SQLite refuses whose last committed transactions are still in its
// -wal, as another program that holds it open leaves it (no checkpoint on
// close), set aside by a start killed once the file itself is in its run
// folder: the log's rows are never lost, and the next start carries them as
// an unstopped start does, once. Likewise where the database path is a
// symbolic link (SQLite opens the file it names, whose log is beside it):
// that file is set aside with its log, unstopped or killed, and the new
// database starts where the link points.
TEST_F(ModelsAgentDatabaseReport, AKillWhileAFileIsSetAsideLosesNoRowOfItsLog) {
  const fs::path made = root_ / "made.sqlite3";
  fs::create_directories(root_);
  {
    auto out = run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "45", made.string(), "--clean",
                            "--groups", "40", "--messages", "80"});
    ASSERT_EQ(out.status, 0) << out.err;
    // In WAL mode already: the switch rewrites page 1 in the file itself.
    shell(made, "PRAGMA journal_mode = WAL;");
  }
  // The profiles' names, compared by case.
  const char* names = "SELECT group_concat(hex(name), ' ') FROM (SELECT name FROM browser_profiles ORDER BY id);";
  const char* counts = "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;";
  const std::string before = shell(made, names);

  // Commits a rename of some profiles into the log of `h`'s database and
  // holds the file open (never checkpointing it) until `stop`; the file is
  // then made one SQLite refuses. Gives the names the log committed. With
  // `linked`, the database path is a symbolic link to `linked_file(h)`.
  using Holder = LogHolder;
  auto linked_file = [&](const Home& h) { return h.share.parent_path() / "elsewhere" / "agent.sqlite3"; };
  auto hold = [&](const Home& h, Holder& holder, bool linked = false) -> std::string {
    const fs::path file = linked ? linked_file(h) : h.database();
    fs::create_directories(file.parent_path());
    fs::copy_file(made, file);
    if (linked) fs::create_symlink(file, h.database());
    if (!holder.start(file)) return "";
    // Read from a copy: the last reader to close a file checkpoints its log.
    const fs::path reading = root_ / "reading.sqlite3";
    fs::remove(reading);
    fs::copy_file(file, reading);
    fs::copy_file(file.string() + "-wal", reading.string() + "-wal");
    const std::string committed = shell(reading, names);
    fs::remove(reading);
    refuse_page_size(file);
    return committed;
  };

  const Home twin = home("twin");
  std::string after;
  {
    Holder holder;
    after = hold(twin, holder);
    ASSERT_NE(after, "");
    ASSERT_NE(after, before);
    ASSERT_EQ(start(twin, false).status, 0);
  }
  ASSERT_EQ(twin.run_folders().size(), 1u);
  const auto expected = twin.portable(read_file(twin.run_folders()[0] / "report.json"));
  const auto carried = shell(twin.database(), counts);
  ASSERT_EQ(shell(twin.database(), names), after);

  // Killed once the file has moved (its side files' live names not yet
  // gone), or once its side files are in the folder and the file is not;
  // where the file system has hard links and where it has none (the side
  // files are then moved ahead of the file). Through a link, unstopped too.
  struct Case {
    const char* kill_switch;  // none: unstopped
    bool no_hard_links;
    bool linked;
  } cases[] = {{"ILVO_MODELS_KILL_WHILE_SETTING_ASIDE", false, false},
               {"ILVO_MODELS_KILL_WHILE_SETTING_ASIDE", true, false},
               {"ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE", false, false},
               {"ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE", true, false},
               {nullptr, false, true},
               {"ILVO_MODELS_KILL_WHILE_SETTING_ASIDE", false, true},
               {"ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kill_switch ? c.kill_switch : "unstopped") + (c.no_hard_links ? ", no hard links" : "") +
                 (c.linked ? ", through a link" : ""));
    const Home user = home("user");
    {
      Holder holder;
      ASSERT_EQ(hold(user, holder, c.linked), after);
      if (!c.kill_switch) {
        ASSERT_EQ(start(user, false).status, 0);
      } else {
        const auto killed = start(user, true, c.kill_switch, c.no_hard_links);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
      }
    }
    ASSERT_EQ(user.run_folders().size(), 1u);
    const fs::path run = user.run_folders()[0];
    const bool file_moved = fs::exists(run / "original.sqlite3");
    EXPECT_EQ(file_moved,
              std::string_view(c.kill_switch ? c.kill_switch : "") != "ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE");
    // Every side file is in the folder already; once the file is there too,
    // no later start writes into any of them. Before the file moved, they
    // go back beside it, and the next start sets it aside with them.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* side : {"original.sqlite3-wal", "original.sqlite3-shm"}) {
      ASSERT_TRUE(fs::exists(run / side)) << side;
      kept.emplace_back(side, read_file(run / side));
    }
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      const auto out = start(user, false, "", c.no_hard_links);
      ASSERT_EQ(out.status, 0) << out.err;
      const auto folders = user.run_folders();
      ASSERT_EQ(folders.size(), 1u);
      if (file_moved) {
        EXPECT_EQ(folders[0], run);
      }
      EXPECT_EQ(files_in(folders[0]),
                "original.sqlite3 original.sqlite3-shm original.sqlite3-wal report.json set-aside");
      for (const auto& [side, bytes] : kept) {
        // The next open of the file rebuilds the -shm beside it.
        if (!file_moved && side.ends_with("-shm")) continue;
        EXPECT_TRUE(read_file(folders[0] / side) == bytes) << side;
      }
      EXPECT_EQ(user.portable(read_file(folders[0] / "report.json")), expected);
      EXPECT_EQ(shell(user.database(), names), after);
      EXPECT_EQ(shell(user.database(), counts), carried);
      EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
      // The file's own bytes in the folder, and the link still where it was.
      struct stat st {};
      ASSERT_EQ(::lstat((folders[0] / "original.sqlite3").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      ASSERT_EQ(::lstat(user.database().c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), c.linked);
    }
    EXPECT_EQ(shell(user.database(), "PRAGMA integrity_check; PRAGMA user_version;"), "ok\n53\n");
    if (c.linked) {
      // The new database is the file the link names, with no side file of the old one.
      EXPECT_EQ(files_in(linked_file(user).parent_path()), "agent.sqlite3");
    }
  }
}

// A database path that is a link to a refused file on another file system
// (a tmpfs, mounted in a mount namespace of the test's own), which no rename
// takes into the run folder: the link is set aside in its place, the file
// stays as it was, its rows are carried, and the new database starts.
TEST_F(ModelsAgentDatabaseReport, ALinkToARefusedFileOnAnotherFileSystemIsSetAside) {
  const fs::path damaged = root_ / "damaged.sqlite3";
  fs::create_directories(root_);
  write_refused_file(damaged);
  const char* counts = "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;";
  const Home twin = home("twin");
  fs::copy_file(damaged, twin.database());
  ASSERT_EQ(start(twin, false).status, 0);
  const auto carried = shell(twin.database(), counts);

  const Home user = home("user");
  const fs::path out = root_ / "out", elsewhere = root_ / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  std::ofstream(out / "input") << refused_files::open_request;
  const std::string script = R"(set -e
elsewhere=$1; damaged=$2; database=$3; out=$4; shift 4
mount -t tmpfs -o size=64m tmpfs "$elsewhere"
cp "$damaged" "$elsewhere/agent.sqlite3"
ln -s "$elsewhere/agent.sqlite3" "$database"
for start in first second; do "$@" < "$out/input" > "$out/$start.out" 2> "$out/$start.err"; done
cmp -s "$damaged" "$elsewhere/agent.sqlite3" && touch "$out/kept"
)";
  std::vector<std::string> command{"/usr/bin/unshare"};
  if (::geteuid() != 0) command.push_back("-r");
  for (std::string arg :
       {std::string("-m"), std::string("/bin/sh"), std::string("-c"), script, std::string("sh"), elsewhere.string(),
        damaged.string(), user.database().string(), out.string(), std::string(ILVO_MODELS_PROGRAM),
        std::string("--models-agent"), std::string("--keychain-service"), std::string("ilvo-test"),
        std::string("--models-directory"), (root_ / "models").string()})
    command.push_back(std::move(arg));
  ProcessOptions options;
  options.env["XDG_DATA_HOME"] = user.share.string();
  const auto ran = run_process(command, options);
  ASSERT_EQ(ran.status, 0) << ran.err << read_file(out / "first.err");
  for (const char* when : {"first.out", "second.out"})
    EXPECT_EQ(read_file(out / when).find(R"("type":"error")"), std::string::npos) << read_file(out / when);
  EXPECT_TRUE(fs::exists(out / "kept"));
  ASSERT_EQ(user.run_folders().size(), 1u);
  EXPECT_EQ(files_in(user.run_folders()[0]), "original.sqlite3 report.json set-aside");
  EXPECT_TRUE(fs::is_symlink(user.run_folders()[0] / "original.sqlite3"));
  EXPECT_FALSE(fs::is_symlink(user.database()));
  EXPECT_EQ(shell(user.database(), counts), carried);
  EXPECT_EQ(shell(user.database(), "PRAGMA integrity_check; SELECT count(*) FROM recovery_reports;"), "ok\n1\n");
}

// A start killed once a refused file's side files are in its run folder
// (moved there: no hard links) and before the file moved; then the user
// removes the file and puts an older copy of their own in its place, which
// the file system gives the removed file's inode number (ext4 hands a freed
// number out again at once). The folder's side files belong to the removed
// file: none goes beside the copy, which opens as it would with no such
// folder, and the folder keeps them.
TEST_F(ModelsAgentDatabaseReport, SideFilesOfARemovedFileNeverGoBesideTheFileInItsPlace) {
  const fs::path made = root_ / "made.sqlite3", copy = root_ / "copy.sqlite3";
  fs::create_directories(root_);
  for (const auto& [path, groups] : {std::pair{made, "40"}, std::pair{copy, "10"}}) {
    auto out = run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "45", path.string(), "--clean",
                            "--groups", groups, "--messages", "20"});
    ASSERT_EQ(out.status, 0) << out.err;
  }
  shell(made, "PRAGMA journal_mode = WAL;");
  const char* kept =
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM browser_profiles ORDER BY id); SELECT count(*) FROM "
      "chat_messages; SELECT sum(json_array_length(report_json, '$.issues')) FROM recovery_reports;";
  const Home twin = home("twin");
  fs::copy_file(copy, twin.database());
  ASSERT_EQ(start(twin, false).status, 0);
  const std::string expected = shell(twin.database(), kept);

  const Home user = home("user");
  fs::copy_file(made, user.database());
  {
    LogHolder holder;
    ASSERT_TRUE(holder.start(user.database()));
    refuse_page_size(user.database());
    ASSERT_EQ(start(user, true, "ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE", true).signal, SIGKILL);
  }
  ASSERT_EQ(user.run_folders().size(), 1u);
  const fs::path run = user.run_folders()[0];
  ASSERT_EQ(files_in(run), "original.sqlite3-shm original.sqlite3-wal set-aside");
  struct stat removed {};
  ASSERT_EQ(::stat(user.database().c_str(), &removed), 0);
  fs::remove(user.database());
  // The copy, made in a file that has the removed one's inode number.
  std::vector<fs::path> others;
  bool placed = false;
  for (int i = 0; i < 4096 && !placed; ++i) {
    const fs::path made_here = user.data() / ("copy-" + std::to_string(i));
    { std::ofstream(made_here, std::ios::binary) << read_file(copy); }
    struct stat st {};
    ASSERT_EQ(::stat(made_here.c_str(), &st), 0);
    if (st.st_ino == removed.st_ino && st.st_dev == removed.st_dev) {
      fs::rename(made_here, user.database());
      placed = true;
    } else {
      others.push_back(made_here);
    }
  }
  for (const auto& other : others) fs::remove(other);
  if (!placed) GTEST_SKIP() << "this file system gives no freed inode number out again";

  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    const auto out = start(user, false);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(shell(user.database(), kept), expected);
    ASSERT_TRUE(fs::exists(run));
    EXPECT_EQ(files_in(run), "original.sqlite3-shm original.sqlite3-wal set-aside");
    EXPECT_EQ(user.run_folders().size(), twin.run_folders().size() + 1);
  }
}

// A carry stopped by the file size limit, of a file bigger than SQLite's
// page cache (the copy spills into the log before it can commit, and fails
// there): marked, and carried by the next start as an unstopped start
// carries it.
TEST_F(ModelsAgentDatabaseReport, ACarryStoppedPartWayThroughABigFileResumes) {
  const char* counts = "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;";
  const Home twin = home("twin");
  write_refused_file(twin.database(), "1500", "3000");
  ASSERT_EQ(start(twin, false).status, 0);
  ASSERT_EQ(twin.run_folders().size(), 1u);
  const auto expected = twin.portable(read_file(twin.run_folders()[0] / "report.json"));
  const auto carried = shell(twin.database(), counts);
  ASSERT_EQ(carried, "1502\n3001\n");

  const Home user = home("user");
  fs::path run;
  leave_failed_carry(user, run);
  ASSERT_FALSE(run.empty());
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    ASSERT_EQ(start(user, false).status, 0);
    EXPECT_EQ(files_in(run), "original.sqlite3 report.json set-aside");
    EXPECT_EQ(shell(user.database(), counts), carried);
    EXPECT_EQ(user.portable(read_file(run / "report.json")), expected);
    EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
  }
}

// A carry stopped by the file size limit, and then a recovery run over the
// new database that start left (holding nothing but that folder's report):
// it is refused in its turn and set aside and carried, or an upgrade
// migrates it (a file an older build made). The report rows such a run adds
// or carries along are the program's records, nothing the user saved, so
// the first file's rows are still carried at a later start, and every report
// row is kept.
TEST_F(ModelsAgentDatabaseReport, AFailedCarryResumesAfterARecoveryRunOverItsNewDatabase) {
  const char* counts = "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // the new database, before the next start
  } cases[] = {
      {"refused and set aside", [](const fs::path& database) { refuse_page_size(database); }},
      {"upgraded", [](const fs::path& database) { shell(database, "PRAGMA user_version = 52;"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Home user = home("user");
    fs::path failed;
    leave_failed_carry(user, failed);
    ASSERT_FALSE(failed.empty());
    c.change(user.database());
    for (int again = 0; again < 3; ++again) {
      SCOPED_TRACE(again);
      ASSERT_EQ(start(user, false).status, 0);
      ASSERT_EQ(user.run_folders().size(), 2u);
      // The start that sets a file aside carries that file alone.
      if (again == 0 && files_in(failed).starts_with("carry-failed")) continue;
      EXPECT_EQ(shell(user.database(), counts), "1502\n3001\n");
      EXPECT_EQ(files_in(failed), "original.sqlite3 report.json set-aside");
      // The carried report of the first folder, and the second folder's.
      for (const auto& run : user.run_folders())
        EXPECT_EQ(shell(user.database(),
                        "SELECT count(*) FROM recovery_reports WHERE json_extract(report_json, "
                        "'$.report_path') = '" +
                            (run / "report.json").string() + "';"),
                  "1\n")
            << run;
      EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "2\n");
      EXPECT_NE(read_file(failed / "report.json").find("were carried into a new database"), std::string::npos);
    }
    EXPECT_EQ(shell(user.database(), "PRAGMA integrity_check; PRAGMA user_version;"), "ok\n53\n");
  }
}

// A carry resumed at a later start while another process (one that started
// first and answers the user) saves something during the salvage: the
// set-aside file is a pipe, so the start waits there, after it judged the
// new database to hold nothing saved. What was saved stays, the rows are not
// carried over it, and later starts leave it so; for a carry killed before
// its install and for one a size limit stopped (marked carry-failed).
TEST_F(ModelsAgentDatabaseReport, ASaveDuringAResumedCarryIsNeverOverwritten) {
  const char* saved = "SELECT count(*) FROM model_locations; SELECT count(*) FROM browser_profiles;";
  struct Case {
    const char* name;
    std::function<void(const Home&)> leave;  // the state an earlier start left
    const char* left;
    const char* why;  // in the report in the end
  } cases[] = {
      {"killed while installing",
       [&](const Home& h) { ASSERT_EQ(start(h, true, "ILVO_MODELS_KILL_WHILE_INSTALLING").signal, SIGKILL); },
       "original.sqlite3 set-aside", "were not carried, as the new database held saved data first"},
      {"stopped by a file size limit",
       [&](const Home& h) {
         const auto out = start_with_file_limit(h);
         ASSERT_EQ(out.out.find(R"("type":"error")"), std::string::npos) << out.out;
       },
       "carry-failed original.sqlite3 report.json set-aside", "could not be carried (Could not commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Home user = home("user");
    write_refused_file(user.database());
    c.leave(user);
    ASSERT_EQ(user.run_folders().size(), 1u);
    const fs::path run = user.run_folders()[0];
    ASSERT_EQ(files_in(run), c.left);
    const fs::path original = run / "original.sqlite3";
    const std::string bytes = read_file(original);
    fs::remove(original);
    ASSERT_EQ(::mkfifo(original.c_str(), 0600), 0);

    // The pipe's writer is there before the start (a reader opened first
    // lets its open return at once); the start's read waits on it, and a
    // byte goes through once the start has opened it.
    const int reader = ::open(original.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int pipe = ::open(original.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(reader);
    ASSERT_GE(pipe, 0);
    test_support::ProcessOutcome resumed;
    std::thread starting([&] { resumed = start(user, false); });
    {
      if (!test_support::eventually([&] { return ::write(pipe, bytes.data(), 1) == 1; })) {
        ::close(pipe);
        starting.join();
        FAIL() << "the start never read the file: " << resumed.err;
      }
      shell(user.database(), "INSERT INTO model_locations (model_id, directory) VALUES ('qwen3-0.6b', '/models');");
      const int flags = ::fcntl(pipe, F_GETFL);
      ASSERT_EQ(::fcntl(pipe, F_SETFL, flags & ~O_NONBLOCK), 0);
      for (std::size_t done = 1; done < bytes.size();) {
        const ssize_t n = ::write(pipe, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(pipe);
    }
    starting.join();
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    fs::remove(original);
    { std::ofstream(original, std::ios::binary) << bytes; }
    EXPECT_EQ(shell(user.database(), saved), "1\n0\n");
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      ASSERT_EQ(start(user, false).status, 0);
      EXPECT_EQ(shell(user.database(), saved), "1\n0\n");
      EXPECT_EQ(files_in(run), "original.sqlite3 report.json set-aside");
      EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
      // Why the rows are not there: what was saved first, or the carry that
      // failed before it; and no promise of a carry no start will make.
      const auto report = read_file(run / "report.json");
      EXPECT_NE(report.find(c.why), std::string::npos) << report;
      EXPECT_NE(report.find("held saved data first"), std::string::npos) << report;
      EXPECT_EQ(report.find("a later start carries them"), std::string::npos) << report;
      EXPECT_EQ(compact_json(run / "report.json"), shell(user.database(), "SELECT report_json FROM recovery_reports;"));
    }
    EXPECT_EQ(shell(user.database(), "PRAGMA integrity_check; PRAGMA user_version;"), "ok\n53\n");
  }
}

// A failed carry given up (something saved first) when no row of the live
// file names its folder: the user put back a copy of their own database,
// or the row is gone (a later recovery run could not keep it). The folder's
// report.json is all that tells of it, and it must not go on promising a
// carry no start will make; later starts leave it as it is.
TEST_F(ModelsAgentDatabaseReport, AFailedCarryGivenUpWithNoRowNamingItSaysSoInItsReport) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> change;  // the new database, before the next start
  } cases[] = {
      {"a copy of the user's own database put back",
       [&](const Home& h) {
         const Home own = home("own");
         ASSERT_EQ(start(own, false).status, 0);
         shell(own.database(), "INSERT INTO model_locations (model_id, directory) VALUES ('qwen3-0.6b', '/models');");
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(h.database().string() + suffix);
         shell(own.database(), "VACUUM INTO '" + h.database().string() + "';");
       }},
      {"its row gone",
       [](const Home& h) {
         shell(h.database(),
               "DELETE FROM recovery_reports; INSERT INTO model_locations (model_id, directory) VALUES "
               "('qwen3-0.6b', '/models');");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Home user = home("user");
    write_refused_file(user.database());
    ASSERT_EQ(start_with_file_limit(user).status, 0);
    ASSERT_EQ(user.run_folders().size(), 1u);
    const fs::path run = user.run_folders()[0];
    ASSERT_EQ(files_in(run), "carry-failed original.sqlite3 report.json set-aside");
    const std::string promised = read_file(run / "report.json");
    ASSERT_NE(promised.find("a later start carries them"), std::string::npos) << promised;
    c.change(user);
    if (HasFatalFailure()) return;
    std::string given_up;
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      ASSERT_EQ(start(user, false).status, 0);
      EXPECT_EQ(files_in(run), "original.sqlite3 report.json set-aside");
      EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM model_locations; SELECT count(*) FROM recovery_reports;"),
                "1\n0\n");
      const auto report = read_file(run / "report.json");
      EXPECT_EQ(report.find("a later start carries them"), std::string::npos) << report;
      EXPECT_NE(report.find("could not be carried (Could not commit"), std::string::npos) << report;
      EXPECT_NE(report.find("held saved data first"), std::string::npos) << report;
      // The rest as it was: the promise alone is reworded.
      std::string expected = promised;
      kit::text::replace_all(expected, "and a later start carries them while nothing is saved in the new database",
                             "and were not carried later, as the new database held saved data first");
      EXPECT_EQ(compact_json(run / "report.json"), compact_json_text(expected));
      if (again == 1) {
        EXPECT_EQ(report, given_up);
      }
      given_up = report;
    }
  }
}

// A set-aside file, or the log set aside beside it (another program held
// the file open, so its last transactions are there), that cannot be read
// when its carry runs has not shown that its pages give no table, nor that
// there is no log: the carry failed, and a later start that can read them
// carries the rows; for a carry killed before its install and for one a
// size limit stopped. A socket in its place stands for any open that fails
// (its permissions, a descriptor limit); a link to the start's own memory
// at its unmapped first page, for a file that opens and then fails to read
// (a failing disk). A folder is no file at all; a link to a pipe nobody writes
// must not hold the start, nor one to a device that never ends fill its
// memory; a file bigger than the memory the start has fails it cleanly.
TEST_F(ModelsAgentDatabaseReport, ASetAsideFileOrLogThatCannotBeOpenedIsCarriedOnceItCanBe) {
  const char* rows =
      "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages; "
      "SELECT group_concat(hex(name), ' ') FROM (SELECT name FROM browser_profiles ORDER BY id);";
  const char* names = "SELECT group_concat(hex(name), ' ') FROM (SELECT name FROM browser_profiles ORDER BY id);";
  const Home twin = home("twin");
  write_refused_file(twin.database());
  ASSERT_EQ(start(twin, false).status, 0);
  const auto carried = shell(twin.database(), rows);
  ASSERT_FALSE(carried.starts_with("0\n0\n"));
  auto killed = [&](const Home& h) { ASSERT_EQ(start(h, true, "ILVO_MODELS_KILL_WHILE_INSTALLING").signal, SIGKILL); };
  struct Case {
    const char* name;
    bool with_log;
    std::function<void(const Home&)> leave;  // the state an earlier start left
    const char* blocked;                     // the file of the run folder no open reads
  } cases[] = {
      {"killed while installing", false, killed, "original.sqlite3"},
      {"stopped by a file size limit", false, [&](const Home& h) { ASSERT_EQ(start_with_file_limit(h).status, 0); },
       "original.sqlite3"},
      {"its log, killed while installing", true, killed, "original.sqlite3-wal"},
  };
  // What is in the file's place at the start that cannot read it.
  struct Blocker {
    const char* name;
    std::function<void(const fs::path& run, const fs::path& blocked)> put;
    std::vector<std::string> command;  // that start runs under it
  };
  const fs::path pipe = root_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<Blocker> blockers = {
      {"a socket", [](const fs::path& run, const fs::path& b) { bind_socket(run, b.filename().string()); }, {}},
      {"a folder", [](const fs::path&, const fs::path& b) { fs::create_directory(b); }, {}},
      {"a file that fails to read",
       [](const fs::path&, const fs::path& b) { fs::create_symlink("/proc/self/mem", b); },
       {}},
      {"a link to a pipe nobody writes", [&](const fs::path&, const fs::path& b) { fs::create_symlink(pipe, b); }, {}},
      {"a link to itself", [](const fs::path&, const fs::path& b) { fs::create_symlink(b.filename(), b); }, {}},
#ifndef __SANITIZE_ADDRESS__
      // Under a bound on its memory, which the sanitizer's own reservations
      // exceed (and its allocator ends the process on a request this big).
      {"a link to a device that never ends",
       [](const fs::path&, const fs::path& b) { fs::create_symlink("/dev/zero", b); },
       {"prlimit", "--as=8589934592", "--"}},
      {"its bytes and a hole to more than memory holds",
       [&](const fs::path&, const fs::path& b) {
         fs::copy_file(root_ / "kept", b);
         fs::resize_file(b, std::uintmax_t{1} << 40);
       },
       {"prlimit", "--as=8589934592", "--"}},
#endif
  };
  for (const auto& c : cases)
    for (const auto& blocker : blockers) {
      SCOPED_TRACE(std::string(c.name) + ", " + blocker.name + " in its place");
      const Home user = home("user");
      std::string expected = carried;
      if (!c.with_log) {
        write_refused_file(user.database());
        c.leave(user);
      } else {
        refused_files::write_old_file(user.database());
        // In WAL mode already: the switch rewrites page 1 in the file itself.
        shell(user.database(), "PRAGMA journal_mode = WAL;");
        LogHolder holder;
        ASSERT_TRUE(holder.start(user.database()));
        // Read from a copy: the last reader to close a file checkpoints its log.
        const fs::path reading = root_ / "reading.sqlite3";
        fs::copy_file(user.database(), reading, fs::copy_options::overwrite_existing);
        fs::copy_file(user.database().string() + "-wal", reading.string() + "-wal",
                      fs::copy_options::overwrite_existing);
        const std::string committed = shell(reading, names);
        const std::string unlogged = shell(twin.database(), names);
        ASSERT_NE(committed, unlogged);
        kit::text::replace_all(expected, unlogged, committed);
        refuse_page_size(user.database());
        c.leave(user);
      }
      if (HasFatalFailure()) return;
      ASSERT_EQ(user.run_folders().size(), 1u);
      const fs::path run = user.run_folders()[0];
      const fs::path blocked = run / c.blocked;
      ASSERT_TRUE(fs::exists(blocked)) << files_in(run);
      const fs::path kept = root_ / "kept";
      fs::rename(blocked, kept);
      blocker.put(run, blocked);
      if (HasFatalFailure()) return;
      ASSERT_EQ(start(user, false, "", false, blocker.command).status, 0);
      fs::remove(blocked);
      fs::rename(kept, blocked);
      for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        ASSERT_EQ(start(user, false).status, 0);
        EXPECT_EQ(shell(user.database(), rows), expected);
        EXPECT_NE(read_file(run / "report.json").find("were carried into a new database"), std::string::npos)
            << read_file(run / "report.json");
        EXPECT_EQ(shell(user.database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
      }
    }
}

// A row naming a folder outside this database's Recovery folder (a file
// brought from another machine, or a row written to point elsewhere) makes
// the start write nothing there.
TEST_F(ModelsAgentDatabaseReport, ARowNamingAnotherFolderWritesNothing) {
  const Home user = home("user");
  {
    auto out =
        run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "45", user.database().string(), "--clean"});
    ASSERT_EQ(out.status, 0) << out.err;
  }
  ASSERT_EQ(start(user, false).status, 0);
  ASSERT_EQ(user.run_folders().size(), 1u);
  const fs::path run = user.run_folders()[0];
  const fs::path elsewhere = root_ / "elsewhere" / "0a1b2c3d-0000-4000-8000-000000000000";
  fs::create_directories(elsewhere);
  { std::ofstream(elsewhere / "original.sqlite3") << "x"; }
  // The report's row moved to the other folder; the real folder loses its
  // report, and a third folder of this Recovery has no row at all.
  fs::remove(run / "report.json");
  const fs::path stray = user.data() / "Recovery" / "0a1b2c3d-0000-4000-8000-000000000001";
  fs::create_directories(stray);
  { std::ofstream(stray / "original.sqlite3") << "x"; }
  shell(user.database(), "UPDATE recovery_reports SET report_json = json_set(report_json, '$.report_path', '" +
                             (elsewhere / "report.json").string() + "', '$.backup_path', '" +
                             (elsewhere / "original.sqlite3").string() + "');");
  ASSERT_EQ(start(user, false).status, 0);
  EXPECT_EQ(files_in(elsewhere), "original.sqlite3");
  EXPECT_EQ(files_in(run), "original.sqlite3");
  EXPECT_EQ(files_in(stray), "original.sqlite3");
}

}  // namespace
