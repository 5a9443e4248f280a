/*
 * Runs real shell commands and locks real files to check child processes, detached programs and
 * file locks. A child is tied to its handle and dies with it, while a detached program outlives
 * its handle. Waits that should succeed get a generous deadline, and those that should run out get
 * a short one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/sys/file_lock.h"
#include "kit/sys/process.h"
#include "test_support/eventually.h"

using namespace kit::sys;
using namespace std::chrono_literals;

namespace {

// Each test gets its own directory, removed with its contents when the test ends, also after a
// failed ASSERT.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/kit-sys-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

auto deadline(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

TEST(SysChild, PipesStreamsAndReportsExit) {
  auto c = Child::spawn({"sh", "-c", "read x; echo \"got $x\"; echo err >&2; exit 3"},
                        {.in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::null});
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->write_stdin("hello\n"));
  c->close_stdin();
  // The same buffer goes into both reads, since bytes read past the first line would be kept there
  // for the next.
  std::string buf;
  auto line = read_line(c->stdout_fd(), buf, test_support::hang_deadline());
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(line->value(), "got hello");
  // The end of output is a successful read without a line, not an error.
  EXPECT_EQ(read_line(c->stdout_fd(), buf, test_support::hang_deadline()).value(), std::nullopt);
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
}

TEST(SysChild, EnvironmentChangesAndMissingProgram) {
  ::setenv("KIT_SYS_DROPPED", "1", 1);
  // The shell prints "none" only if the variable set above is really gone from the child's
  // environment.
  auto c = Child::spawn({"sh", "-c", "echo \"$KIT_SYS_ADDED-${KIT_SYS_DROPPED:-none}\""},
                        {.out = Stdio::pipe, .env_set = {{"KIT_SYS_ADDED", "yes"}}, .env_unset = {"KIT_SYS_DROPPED"}});
  ASSERT_TRUE(c);
  std::string buf;
  EXPECT_EQ(read_line(c->stdout_fd(), buf, test_support::hang_deadline()).value(), "yes-none");
  auto missing = Child::spawn({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not start /nonexistent/program: No such file or directory");
}

TEST(SysChild, DroppingKillsAndReadLineHonoursDeadlineAndStop) {
  // Kept outside the scope so the process can be probed after its handle is gone. Signal 0 still
  // succeeds on a zombie, so the final check covers reaping as well as killing.
  pid_t pid;
  {
    auto c = Child::spawn({"sleep", "30"}, {.out = Stdio::pipe});
    ASSERT_TRUE(c);
    pid = c->pid();
    std::string buf;
    auto timed_out = read_line(c->stdout_fd(), buf, deadline(50ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, ETIMEDOUT);
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested beforehand and the deadline is far off, so the error code shows which
    // of the two ended the read.
    EXPECT_EQ(read_line(c->stdout_fd(), buf, test_support::hang_deadline(), stop.get_token()).error().code, ECANCELED);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(SysDetached, StartsOnItsOwnAndReportsExecFailure) {
  TempDir dir;
  const auto marker = dir.path / "ran";
  // The marker appears when the read fails; a read that got a line would leave none.
  ASSERT_TRUE(spawn_detached({"sh", "-c", "[ ! -t 0 ] && read -t 1 x || touch '" + marker.string() + "'"}));
  EXPECT_TRUE(test_support::eventually(
      [&] { return std::filesystem::exists(marker); }));  // stdin was /dev/null: read hit EOF at once
  // A failed exec comes back from the spawn call itself, not later as an exit code.
  auto bad = spawn_detached({(dir.path / "missing").string()});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("No such file or directory"), std::string::npos);
}

TEST(SysDetached, TellsHowTheProgramEndedWhileWatched) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
  };
  // A program that exits has a code and no signal; one killed by a signal has the reverse.
  const Case cases[] = {{"exit 3", 3, {}}, {"exit 0", 0, {}}, {"kill -TERM $$", {}, SIGTERM}};
  for (const auto& c : cases) {
    auto program = spawn_detached({"sh", "-c", c.script});
    ASSERT_TRUE(program) << program.error().message;
    const auto end = program->wait_for(test_support::kEventualDeadline);
    ASSERT_TRUE(end) << c.script;
    EXPECT_EQ(end->code, c.code) << c.script;
    EXPECT_EQ(end->signal, c.signal) << c.script;
    EXPECT_EQ(program->wait_for(0ms)->code, c.code) << "the end is kept";
  }
}

TEST(SysDetached, RunsOnOnceNoLongerWatched) {
  TempDir dir;
  const auto pid_file = dir.path / "pid";
  pid_t pid = 0;
  {
    // exec keeps the shell's process id, so the number written to the file is that of the sleep.
    auto program = spawn_detached({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"});
    ASSERT_TRUE(program);
    EXPECT_FALSE(program->wait_for(50ms));  // still running
    // The shell creates the file before it writes the number, so the poll waits for a readable
    // number rather than for the file.
    test_support::eventually([&] { return static_cast<bool>(std::ifstream(pid_file) >> pid); });
    ASSERT_GT(pid, 0);
  }
  std::this_thread::sleep_for(50ms);  // the watcher leaves; the program must not go with it
  EXPECT_EQ(::kill(pid, 0), 0);
  // A session of its own keeps the program apart from the terminal of the test run.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  ::kill(pid, SIGKILL);
}

TEST(SysFileLock, ExcludesOthersAndReleasesOnDrop) {
  TempDir dir;
  const auto path = (dir.path / "x.lock").string();
  auto a = FileLock::open(path);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(a->lock());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto b = FileLock::open(path);
  ASSERT_TRUE(b);
  // Both locks live in one process and still exclude each other, so the lock belongs to the opened
  // file and not to the process. A busy lock is a false value, not an error.
  EXPECT_EQ(b->try_lock().value(), false);
  EXPECT_EQ(b->lock_until(deadline(30ms)).value(), false);
  std::jthread release([&] {
    std::this_thread::sleep_for(50ms);
    // The new lock is opened but not taken, so nothing stands in the way of the waiting one.
    a = FileLock::open(path);  // dropping the old lock releases it
  });
  EXPECT_EQ(b->lock_until(test_support::hang_deadline()).value(), true);
}

TEST(SysFileLock, RefusesSymlinksAndOtherOwners) {
  TempDir dir;
  const auto target = (dir.path / "target").string();
  std::ofstream(target) << "";
  const auto link = (dir.path / "link.lock").string();
  std::filesystem::create_symlink(target, link);
  auto l = FileLock::open(link);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, ELOOP);
  // Giving a file to another user takes root, so this half is skipped for ordinary users.
  if (::geteuid() == 0) {
    const auto foreign = (dir.path / "foreign.lock").string();
    std::ofstream(foreign) << "";
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    auto f = FileLock::open(foreign);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, EPERM);
    // The owner check is on by default and can be turned off for a file shared between users.
    EXPECT_TRUE(FileLock::open(foreign, {.require_own_file = false}));
  }
}
