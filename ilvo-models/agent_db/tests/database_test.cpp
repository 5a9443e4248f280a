// AgentDatabase::open keeps process-wide state (the initialized flag, its two
// locks, the credential store), so every case runs its opens in a forked
// child of its own and reports back through a pipe.
#include "ilvo/models/agent/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_db_support.h"
#include "outcome.h"

namespace ilvo::models::agent {
namespace {

namespace fs = std::filesystem;
using namespace ilvo::models::agent::testing;
using ilvo::models::testing::outcome;

// Reads up to end of file and closes `fd`. End of file comes only when every write end is closed,
// so `in_child` closes the parent's copies first.
std::string read_fd(int fd) {
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

struct ChildReport {
  std::string report;  // what the body returned
  std::string err;     // what the child wrote to standard error
};

// Runs `body` in a forked child with `env` set (an empty value unsets).
ChildReport in_child(const std::map<std::string, std::string>& env, const std::function<std::string()>& body) {
  // One pipe carries the body's text and the other the child's standard error, so start-up lines
  // never mix with the report.
  int report[2], err[2];
  if (::pipe(report) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  // Output still buffered at the fork would be copied into the child and printed twice, once by
  // each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    for (const auto& [name, value] : env) {
      // These two names are set even when empty, because set-but-empty is a case of its own for
      // them. The others are unset: an empty directory name gives the default folder.
      if (value.empty() && name != "ILVO_DEFAULT_SESSION_PROFILE_ID" && name != "ILVO_MAX_BROWSER_SESSIONS")
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::string text;
    // An exception must not unwind into the child's copy of the test runner, so it becomes report
    // text and fails the caller's comparison.
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    (void)!::write(report[1], text.data(), text.size());
    // `_exit` skips stdio flushing, exit handlers and static destructors, which belong to the
    // parent's test run; buffered error text therefore has to be flushed by hand.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(err[1]);
  // Read before `waitpid`: a child with more to report than the pipe holds could not exit until
  // someone reads.
  ChildReport out{read_fd(report[0]), read_fd(err[0])};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gets this suffix, so the comparison fails even if its report was
  // already complete.
  if (!WIFEXITED(status)) out.report += " (child died)";
  return out;
}

// Success reads "ok: " with nothing after the space. The opened database is closed again before
// this returns.
std::string open_outcome() {
  return outcome(AgentDatabase::open(), [](const AgentDatabase&) { return std::string(); });
}

// The stage and event of each start-up line, one per line.
std::string startup_events(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  // Takes the text after "stage=", cuts it at " elapsed_ms" and turns " event=" into a space, so
  // "stage=database.checkpoint event=begin elapsed_ms=3" gives "database.checkpoint begin". A
  // stage line without " event=" makes `replace` throw.
  while ((at = err.find("stage=", at)) != std::string::npos) {
    const auto end = err.find('\n', at);
    auto line = err.substr(at + 6, end - at - 6);
    line = line.substr(0, line.find(" elapsed_ms"));
    out += line.replace(line.find(" event="), 7, " ") + "\n";
    at = end;
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A missing path gives 0, which matches none of the expected modes. Symbolic links are followed.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The sqlite3 shell plays the browser: it takes the write lock and holds it
// for `seconds`. Returns once the lock is held; the stream then gives
// "released" when the shell let go. (The shell's own output is buffered in
// a pipe, so its signals are echoed by a child of its own.)
std::FILE* hold_write_lock(const fs::path& database, int seconds) {
  // BEGIN IMMEDIATE takes the write lock at once, and COMMIT gives it up after the sleep. The
  // `requests` table must exist, so callers open the database once beforehand. The path stands in
  // single quotes and must not contain one.
  const std::string command = "sqlite3 '" + database.string() +
                              "' 'BEGIN IMMEDIATE;' 'DELETE FROM requests;' '.shell echo locked' '.shell sleep " +
                              std::to_string(seconds) + "' 'COMMIT;' '.shell echo released'";
  std::FILE* holder = ::popen(command.c_str(), "r");
  // `fgets` blocks until the shell has echoed "locked", so the lock is known to be held without
  // guessing a delay. The caller owns the returned stream and ends it with `pclose`.
  char line[64] = {};
  if (!holder || !std::fgets(line, sizeof line, holder) || std::string_view(line) != "locked\n")
    throw std::runtime_error("the sqlite3 shell did not take the lock");
  return holder;
}

class AgentOpen : public ::testing::Test {
 protected:
  // "+32" checks in every case that a leading plus and the upper limit are accepted.
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", root.string()},
            {"ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", ""},
            {"ILVO_MAX_BROWSER_SESSIONS", "+32"},
            {"ILVO_DEFAULT_SESSION_PROFILE_ID", ""}};
  }
  fs::path support() const { return root / "Ilvo"; }
  fs::path data() const { return support() / "Data"; }
  fs::path database() const { return data() / "ilvo-data.sqlite3"; }

  // Must stay above `root`, which is computed from it while the fixture is being built.
  TempDir temp;
  fs::path root = fs::path(temp.file("home")) / "share";
};

// What a complete preparation logs. Comparing with it separates a full run from one that stopped
// early or was skipped.
constexpr std::string_view all_stages =
    "database.schema_validation begin\ndatabase.schema_validation end\n"
    "database.prune_requests begin\ndatabase.prune_requests end\n"
    "database.checkpoint begin\ndatabase.checkpoint end\n";

TEST_F(AgentOpen, FreshHomeCreatesFolderFileSchemaAndDefaultProfile) {
  auto child = in_child(env(), [&] {
    auto db = AgentDatabase::open();
    if (!db) return "first: " + db.error().render_for_stderr();
    std::string out = "logs=" + db->logs_directory.string() + " sessions=" + std::to_string(db->max_browser_sessions) +
                      " default=" + db->default_session_profile_id.value_or("none");
    // Foreign key enforcement is a setting of each connection, so it is asked of the one `open`
    // returned; -1 marks a failed query.
    auto fk = db->connection.query_one<std::int64_t>("PRAGMA foreign_keys");
    out += " fk=" + std::to_string(fk && *fk ? **fk : -1);
    // Splits standard error into the two opens' parts for the checks in the parent.
    fprintf(stderr, "--- second open\n");
    auto again = AgentDatabase::open();
    if (!again) return "second: " + again.error().render_for_stderr();
    out += db->proxy_credentials == again->proxy_credentials ? " shared-store" : " two-stores";
    return out;
  });
  EXPECT_EQ(child.report, "logs=" + (support() / "Logs").string() + " sessions=32 default=none fk=1 shared-store");
  const auto second = child.err.find("--- second open");
  ASSERT_NE(second, std::string::npos) << child.err;
  EXPECT_EQ(startup_events(child.err.substr(0, second)), all_stages);
  // The second open of a process logs no stage: preparation has already been done.
  EXPECT_EQ(child.err.substr(second), "--- second open\n");
  // `open` only names the log folder; it does not create it.
  EXPECT_FALSE(fs::exists(support() / "Logs"));

  for (const auto& dir : {root, support(), data()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(database()), 0600u);
  // Read by a separate program after the child has ended, so this is what reached the disk.
  EXPECT_EQ(shell(database(),
                  "PRAGMA user_version; PRAGMA integrity_check; PRAGMA journal_mode;"
                  "SELECT name, adblock_enabled, image_blocking_mode FROM session_profiles;"),
            "53\nok\nwal\nDefault|1|none\n");
}

TEST_F(AgentOpen, ModesAreForcedOnEveryOpen) {
  ASSERT_EQ(in_child(env(), open_outcome).report, "ok: ");
  // A connection of our own keeps the -wal and -shm files in place.
  auto holder = kit::sqlite::Connection::open(database().string());
  ASSERT_TRUE(holder);
  // Reading in WAL mode brings the side files into being; the loop below needs all three files
  // before it can loosen their modes.
  exec(*holder, "PRAGMA journal_mode = WAL; SELECT count(*) FROM requests;");
  ::chmod(data().c_str(), 0755);
  for (auto suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(fs::exists(database().string() + suffix)) << suffix;
    ::chmod((database().string() + suffix).c_str(), 0644);
  }
  // A new process, opening a database that is already current, still has to tighten the folder and
  // all three files.
  EXPECT_EQ(in_child(env(), open_outcome).report, "ok: ");
  EXPECT_EQ(mode_of(data()), 0700u);
  for (auto suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(database().string() + suffix), 0600u) << suffix;
}

TEST_F(AgentOpen, PathMustBeARegularFile) {
  // Puts a directory where the database file belongs.
  fs::create_directories(database());
  auto child = in_child(env(), open_outcome);
  EXPECT_EQ(child.report, "Capture: Ilvo database path must be a regular file");
  // No stage was logged, so the path is refused before preparation starts.
  EXPECT_EQ(child.err, "");
}

TEST_F(AgentOpen, SymbolicLinkToARegularFileIsAccepted) {
  fs::create_directories(data());
  const auto target = fs::path(temp.file("elsewhere.sqlite3"));
  // An empty file is a valid empty SQLite database, so the open builds the schema inside the
  // link's target.
  std::fclose(std::fopen(target.c_str(), "w"));
  fs::create_symlink(target, database());
  auto child = in_child(env(), open_outcome);
  EXPECT_EQ(child.report, "ok: ");
  EXPECT_EQ(shell(target, "PRAGMA user_version;"), "53\n");
  EXPECT_TRUE(fs::is_symlink(database()));
}

TEST_F(AgentOpen, EnvironmentSettings) {
  struct Case {
    std::string sessions;  // ILVO_MAX_BROWSER_SESSIONS ("" unsets unless `set_empty`)
    std::string profile;   // ILVO_DEFAULT_SESSION_PROFILE_ID
    std::string expected;
  };
  constexpr auto limit = "Capture: ILVO_MAX_BROWSER_SESSIONS must be an integer from 1 through 32";
  // The sign in "+32" is accepted, but the leading space in " 5" is not, and the profile " p "
  // keeps its spaces. The byte \xff is not valid UTF-8. An empty `sessions` is set as an empty
  // variable here and refused.
  const Case cases[] = {
      {"+32", "", "ok: 32 none"},
      {"1", " p ", "ok: 1  p "},
      {"0", "", limit},
      {"33", "", limit},
      {"-1", "", limit},
      {"", "", limit},
      {" 5", "", limit},
      {"5.0", "", limit},
      {"7", "\xff", "Capture: Default profile ID must be valid text"},
  };
  // All cases share one child, so only the first successful open prepares the database, while the
  // settings are read again at each open.
  auto child = in_child(env(), [&] {
    std::string out;
    for (const auto& c : cases) {
      ::setenv("ILVO_MAX_BROWSER_SESSIONS", c.sessions.c_str(), 1);
      ::setenv("ILVO_DEFAULT_SESSION_PROFILE_ID", c.profile.c_str(), 1);
      out += outcome(AgentDatabase::open(),
                     [](const AgentDatabase& db) {
                       return std::to_string(db.max_browser_sessions) + " " +
                              db.default_session_profile_id.value_or("none");
                     }) +
             "\n";
    }
    ::unsetenv("ILVO_MAX_BROWSER_SESSIONS");
    ::unsetenv("ILVO_DEFAULT_SESSION_PROFILE_ID");
    // Unset differs from empty: it falls back to 32.
    out +=
        outcome(AgentDatabase::open(), [](const AgentDatabase& db) { return std::to_string(db.max_browser_sessions); });
    return out;
  });
  std::string expected;
  for (const auto& c : cases) expected += c.expected + "\n";
  EXPECT_EQ(child.report, expected + "ok: 32");
}

TEST_F(AgentOpen, FailedPreparationIsRetriedInFull) {
  ASSERT_EQ(in_child(env(), open_outcome).report, "ok: ");
  // Above the supported 53, so preparation has to refuse the file.
  shell(database(), "PRAGMA user_version = 99;");
  auto child = in_child(env(), [&] {
    std::string out = open_outcome() + "\n";
    fprintf(stderr, "--- fixed\n");
    // Repairs the file from inside the same process, so the next open shows whether the earlier
    // failure left process state behind.
    auto db = kit::sqlite::Connection::open(database().string());
    if (!db || !db->execute_batch("PRAGMA user_version = 53;")) return std::string("could not fix");
    out += open_outcome() + "\n";
    fprintf(stderr, "--- again\n");
    out += open_outcome();
    return out;
  });
  EXPECT_EQ(child.report,
            "Capture: Ilvo database schema version 99 is newer than this build supports (maximum 53). "
            "Update Ilvo before opening " +
                database().string() + ".\nok: \nok: ");
  const auto fixed = child.err.find("--- fixed\n");
  const auto again = child.err.find("--- again\n");
  ASSERT_TRUE(fixed != std::string::npos && again != std::string::npos) << child.err;
  // The stage is closed in the log even though it failed, and the later stages never begin.
  EXPECT_EQ(startup_events(child.err.substr(0, fixed)),
            "database.schema_validation begin\ndatabase.schema_validation end\n");
  EXPECT_EQ(startup_events(child.err.substr(fixed, again - fixed)), all_stages);
  // Once a preparation has succeeded, the following open skips it.
  EXPECT_EQ(child.err.substr(again), "--- again\n");
}

TEST_F(AgentOpen, ConcurrentFirstOpensPrepareOnce) {
  auto child = in_child(env(), [&] {
    // Sized before the threads start, so each thread's reference to its own slot stays valid.
    std::vector<std::string> results(8);
    {
      // The inner scope joins the threads at its end; `results` is read only after that.
      std::vector<std::jthread> threads;
      for (auto& result : results) threads.emplace_back([&result] { result = open_outcome(); });
    }
    std::string out;
    for (const auto& r : results) out += r + ";";
    return out;
  });
  EXPECT_EQ(child.report, "ok: ;ok: ;ok: ;ok: ;ok: ;ok: ;ok: ;ok: ;");
  // Eight opens leave one set of stages: one thread prepared while the others waited or came
  // later.
  EXPECT_EQ(startup_events(child.err), all_stages);
  EXPECT_EQ(shell(database(), "SELECT count(*) FROM session_profiles;"), "1\n");
}

TEST_F(AgentOpen, DeletingABrowserProfileCascades) {
  auto child = in_child(env(), [&] {
    auto db = AgentDatabase::open();
    if (!db) return db.error().render_for_stderr();
    auto& c = db->connection;
    // Session 5 belongs to profile 1 through `group_id`, and the archive row belongs to session 5.
    // Deleting the profile has to remove both rows in two steps, which works only with foreign
    // keys enforced on this connection.
    if (!c.execute_batch("INSERT INTO browser_profiles(id, session_id, name, session_profile_name, created_at) "
                         "VALUES (1, 'G', 'N', 'Default', 1);"
                         "INSERT INTO browser_sessions(id, group_id, created_at) VALUES (5, 1, 1);"
                         "INSERT INTO archived_sessions(session_id, archived_at) VALUES (5, 1);"
                         "DELETE FROM browser_profiles;"))
      return std::string("statements failed");
    return std::string("done");
  });
  ASSERT_EQ(child.report, "done");
  EXPECT_EQ(shell(database(), "SELECT count(*) FROM browser_sessions; SELECT count(*) FROM archived_sessions;"),
            "0\n0\n");
}

// Another writer holds the lock for two seconds while the first open of a
// process prepares the database: the open waits.
TEST_F(AgentOpen, FirstOpenWaitsForAnotherWriter) {
  ASSERT_EQ(in_child(env(), open_outcome).report, "ok: ");  // creates the file
  // Two seconds is well inside the 5 s busy timeout, so the open should wait and then succeed.
  std::FILE* holder = hold_write_lock(database(), 2);
  char line[64] = {};
  auto child = in_child(env(), open_outcome);
  EXPECT_EQ(child.report, "ok: ");
  EXPECT_EQ(startup_events(child.err), all_stages);
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  EXPECT_STREQ(line, "released\n");
  // `pclose` returns the shell's exit status; 0 shows that its own transaction ended without an
  // error.
  EXPECT_EQ(::pclose(holder), 0);
}

// Held past the 5 s busy timeout, the lock fails the first open with the
// busy error; the next open of that process runs the whole preparation.
TEST_F(AgentOpen, WriterPastTheBusyTimeoutFailsTheOpenUntilItIsGone) {
  ASSERT_EQ(in_child(env(), open_outcome).report, "ok: ");
  // Six seconds outlast the 5 s timeout by about one, so the first open fails while the lock is
  // still held.
  std::FILE* holder = hold_write_lock(database(), 6);
  auto child = in_child(env(), [&] {
    std::string out = open_outcome() + "\n";
    char released[64] = {};
    // The child reads the stream it inherited across the fork and waits here for "released", so
    // the second open starts only after the COMMIT.
    if (!std::fgets(released, sizeof released, holder)) return out + "holder ended early";
    fprintf(stderr, "--- released\n");
    return out + open_outcome();
  });
  EXPECT_EQ(::pclose(holder), 0);
  EXPECT_EQ(child.report, "Capture: Could not begin Ilvo schema update: database is locked\nok: ");
  const auto released = child.err.find("--- released\n");
  ASSERT_NE(released, std::string::npos) << child.err;
  EXPECT_EQ(startup_events(child.err.substr(0, released)),
            "database.schema_validation begin\ndatabase.schema_validation end\n");
  // Full stages again: the busy failure did not mark the process as initialized.
  EXPECT_EQ(startup_events(child.err.substr(released)), all_stages);
}

TEST(AgentJournalMode, OnlyWalIsAccepted) {
  // Takes the mode name SQLite reports, in either case. Any other mode is an error that names the
  // mode selected.
  EXPECT_EQ(outcome(check_journal_mode("wal")), "ok");
  EXPECT_EQ(outcome(check_journal_mode("WAL")), "ok");
  EXPECT_EQ(outcome(check_journal_mode("delete")),
            "Capture: Could not enable Ilvo database WAL mode: SQLite selected delete");
  EXPECT_EQ(outcome(check_journal_mode("memory")),
            "Capture: Could not enable Ilvo database WAL mode: SQLite selected memory");
}

// A user's older database put into a fresh data folder: the first open
// upgrades it through a recovery run and leaves the backup and its report.
TEST_F(AgentOpen, OlderDatabaseIsUpgradedThroughARecoveryRun) {
  // No open has run yet, so the test makes the folder the fixture is written into.
  fs::create_directories(data());
  make_fixture(45, database().string(), {"--clean"});
  auto child = in_child(env(), open_outcome);
  ASSERT_EQ(child.report, "ok: ") << child.err;
  EXPECT_EQ(startup_events(child.err), all_stages);
  std::vector<fs::path> runs;
  // Each recovery run has a directory of its own here; plain files are not counted.
  for (const auto& entry : fs::directory_iterator(data() / "Recovery"))
    if (entry.is_directory()) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(fs::exists(runs[0] / "report.json"));
  // The backup keeps its old version 45, while the live file below is at 53 with one report
  // recorded.
  EXPECT_EQ(shell((runs[0] / "original.sqlite3").string(), "PRAGMA user_version;"), "45\n");
  EXPECT_EQ(shell(database().string(),
                  "PRAGMA integrity_check; PRAGMA user_version; SELECT count(*) FROM "
                  "recovery_reports;"),
            "ok\n53\n1\n");
  EXPECT_FALSE(fs::exists(data() / "Recovery" / "preserve-browser-storage"));
  // A second process finds a valid current file and leaves it in place.
  ASSERT_EQ(in_child(env(), open_outcome).report, "ok: ");
  // Counts every entry, files included, so the second open added neither a run nor a marker.
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "Recovery"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ilvo::models::agent
