#include "ilvo/client/launcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kit/json/json.h"
#include "kit/sys/file_lock.h"
#include "kit/sys/process.h"
#include "peers/fake_app.h"
#include "peers/fake_browser.h"
#include "platform/app_bundle.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"

namespace ilvo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::ScopedEnv;

// A listening TCP socket on 127.0.0.1 (port 0: any free port).
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("could not listen on loopback");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection, or -1 when none came within `limit`.
  int accept_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nobody listens on (free at the time of asking).
std::uint16_t free_port() { return Listener().port(); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Routes for the fake browser: one reply to GET /v1/health, `reply` holding
// its other keys (status, json or body, ...).
kit::json::Value health_route(std::string_view reply) {
  kit::json::Value route;
  kit::json::Error error;
  if (!kit::json::parse(reply, route, error)) throw std::runtime_error(error.to_string());
  route.as_object().insert_or_assign("path", "/v1/health");
  return kit::json::Value(kit::json::Array{std::move(route)});
}

constexpr std::string_view healthy_reply = R"({"json":{"version":"1","status":"ok","pid":7}})";

// Waits that only a hang reaches: a live fake browser answers a probe, and
// one that AppRun starts comes up, however slow the machine. A down or
// missing application is refused at once, so the suite stays fast.
constexpr LauncherSettings fast{
    .probe_limit = test_support::kEventualDeadline, .probe_pause = 20ms, .ready_wait = test_support::kEventualDeadline};

TEST(AgentPort, FromEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t want;
  };
  const Case cases[] = {
      {std::nullopt, 17319}, {"", 17319},       {"0", 17319},
      {"65536", 17319},      {"-1", 17319},     {"+", 17319},
      {" 8080", 17319},      {"8080 ", 17319},  {"80a", 17319},
      {"++8080", 17319},     {"+-8080", 17319}, {"99999999999999999999", 17319},
      {"8080", 8080},        {"+8080", 8080},   {"08080", 8080},
      {"65535", 65535},      {"1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_port(c.value), c.want) << (c.value ? *c.value : "(unset)");

  ScopedEnv env;
  env.set("ILVO_AGENT_PORT", "+8080");
  EXPECT_EQ(agent_port_from_environment(), 8080);
  env.set("ILVO_AGENT_PORT", std::nullopt);
  EXPECT_EQ(agent_port_from_environment(), 17319);
}

TEST(LauncherProbe, HealthyOnlyWithTheExactMarkerInASuccessReply) {
  struct Case {
    const char* route;  // the scripted reply to GET /v1/health
    bool want;
    // Only the held reply waits for the limit; every other one comes long
    // before it, however loaded the machine.
    std::chrono::milliseconds limit = test_support::kEventualDeadline;
  };
  const Case cases[] = {
      {healthy_reply.data(), true},
      {R"({"body":"{\"status\": \"ok\"}"})", false},  // a space after the colon
      {R"({"json":{"status":"OK"}})", false},
      {R"({"status":503,"json":{"status":"ok"}})", false},
      {R"({"status":400,"json":{"status":"ok"}})", false},
      {R"({"status":302,"json":{"status":"ok"}})", true},                                // below 400 is a reply
      {R"({"content_type":"text/plain","body":"up \"status\":\"ok\" since 9"})", true},  // not parsed
      {R"({"delay_ms":60000,"json":{"status":"ok"}})", false, 500ms},  // longer than the probe may take
  };
  peers::FakeBrowser browser;
  for (const auto& c : cases) {
    browser.script(health_route(c.route));
    EXPECT_EQ(probe_agent_health(static_cast<std::uint16_t>(browser.port()), {.probe_limit = c.limit}), c.want)
        << c.route;
  }
  EXPECT_FALSE(probe_agent_health(free_port(), fast));  // nobody listening
}

// A temporary directory with a runtime directory for the lock file (run/),
// a home directory (home/), a fresh port in ILVO_AGENT_PORT, and bundles
// whose AppRun notes its run in runs.log. Fake browsers that AppRun started
// are stopped at the end.
class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("ilvo-launcher");
    root_ = home_->root();
    use_port(free_port());
    home_->write_health(R"({"routes":[{"path":"/v1/health","json":{"version":"1","status":"ok","pid":7}}]})");
  }

  void TearDown() override { home_.reset(); }

  void use_port(std::uint16_t port) {
    port_ = port;
    env_.set("ILVO_AGENT_PORT", std::to_string(port));
  }

  // A bundle at `rel` whose AppRun notes the bundle's name and then, when
  // `serves`, becomes a fake browser that answers healthy.
  fs::path make_bundle(const fs::path& rel, bool serves) {
    return home_->make_bundle(rel, serves, rel.filename().string());
  }

  // The names of the bundles whose AppRun ran, in order.
  std::vector<std::string> runs() { return home_->runs(); }

  // AppRun runs detached: wait until `n` runs were noted.
  std::vector<std::string> runs_once_there_are(std::size_t n) {
    test_support::eventually([&] { return runs().size() >= n; });
    return runs();
  }

  void forget_runs() { home_->forget_runs(); }
  void stop_apps() { home_->stop_apps(); }

  fs::path lock_path() const { return root_ / "run" / ("ilvo-agent-" + std::to_string(port_) + ".launch.lock"); }

  // The message with {root}, {port}, {lock} and {download} filled in.
  std::string fill(std::string text) const {
    text = replace_all(std::move(text), "{root}", root_.string());
    text = replace_all(std::move(text), "{port}", std::to_string(port_));
    text = replace_all(std::move(text), "{lock}", lock_path().string());
    return replace_all(std::move(text), "{download}", platform::app_download_url());
  }

  static std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

  ScopedEnv env_;
  std::optional<peers::FakeAppHome> home_;
  fs::path root_;
  std::uint16_t port_ = 0;
};

TEST_F(LauncherTest, HealthyApplicationTouchesNoFile) {
  peers::FakeBrowser browser;
  browser.script(health_route(healthy_reply));
  use_port(static_cast<std::uint16_t>(browser.port()));
  std::ofstream(root_ / "file") << "";
  env_.set("ILVO_APP_PATH", (root_ / "file").string());  // would fail if the search ran

  EXPECT_EQ(outcome(find_app_and_launch(fast)), "ok");
  EXPECT_TRUE(fs::is_empty(root_ / "run"));  // no lock file
  EXPECT_EQ(browser.requests().size(), 1u);  // one probe
}

TEST_F(LauncherTest, BundleChoiceAndLaunchFailures) {
  if (fs::exists(platform::AppLocations{}.system_bundle)) GTEST_SKIP() << "a system-wide bundle is installed";
  make_bundle("plain", true);
  make_bundle("home/Applications/Ilvo.app", true);
  fs::create_directory_symlink(root_ / "plain", root_ / "link");
  std::ofstream(root_ / "file") << "";
  fs::create_directories(root_ / "no-apprun");
  make_bundle("not-executable", true);
  fs::permissions(root_ / "not-executable/AppRun", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ / "empty-home");

  struct Case {
    std::optional<std::string> app_path;  // ILVO_APP_PATH, with {root}
    std::string home;
    std::string want;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      // A directory of any name is the bundle, also through a link.
      {"{root}/plain", "{root}/home", "ok", {"plain"}},
      {"{root}/link", "{root}/home", "ok", {"plain"}},
      // Empty counts as unset: the installed bundle is used.
      {"", "{root}/home", "ok", {"Ilvo.app"}},
      // Anything but a directory stops the search: the bundle in HOME is not started.
      {"{root}/file", "{root}/home", "ILVO_APP_PATH is not an app directory: {root}/file", {}},
      {"{root}/missing", "{root}/home", "ILVO_APP_PATH is not an app directory: {root}/missing", {}},
      {std::nullopt,
       "{root}/empty-home",
       "Ilvo.app was not found. Download Ilvo from {download} or set ILVO_APP_PATH to its app bundle.",
       {}},
      {"{root}/no-apprun", "{root}/home", "Could not launch {root}/no-apprun: AppRun: No such file or directory", {}},
      {"{root}/not-executable", "{root}/home", "Could not launch {root}/not-executable: AppRun: Permission denied", {}},
  };
  for (const auto& c : cases) {
    use_port(free_port());
    env_.set("ILVO_APP_PATH", c.app_path ? std::optional(fill(*c.app_path)) : std::nullopt);
    env_.set("HOME", fill(c.home));
    const std::string what = c.app_path ? "ILVO_APP_PATH=" + *c.app_path : "ILVO_APP_PATH unset";
    EXPECT_EQ(outcome(find_app_and_launch(fast)), fill(c.want)) << what;
    EXPECT_EQ(runs(), c.ran) << what;
    auto lock = kit::sys::FileLock::open(lock_path().string());
    ASSERT_TRUE(lock) << what;
    EXPECT_TRUE(lock->try_lock().value_or(false)) << what << ": the lock is still held";
    stop_apps();
    forget_runs();
  }
}

TEST_F(LauncherTest, ReadinessTimeoutReleasesTheLockAndKeepsItsFile) {
  env_.set("ILVO_APP_PATH", make_bundle("silent", false).string());
  const LauncherSettings settings{.probe_limit = 200ms, .probe_pause = 20ms, .ready_wait = 300ms};

  EXPECT_EQ(outcome(find_app_and_launch(settings)), fill("Ilvo agent did not become ready on 127.0.0.1:{port}"));
  EXPECT_EQ(runs_once_there_are(1), std::vector<std::string>{"silent"});
  struct stat st {};
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);  // private to the user
  auto lock = kit::sys::FileLock::open(lock_path().string());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->try_lock().value_or(false));
}

TEST_F(LauncherTest, AnAppRunThatFailsEndsTheWaitAtOnce) {
  // A wait far longer than the test may take: only AppRun's end can cut it.
  const LauncherSettings settings{.probe_limit = 200ms, .probe_pause = 20ms, .ready_wait = 60s};
  struct Case {
    std::string name;
    std::string then;  // what AppRun does after noting its run
  };
  const Case cases[] = {
      {"exits-1", "exit 1\n"},
      {"killed", "kill -KILL $$\n"},
      {"hands-over-then-fails", "sleep 0.2\nexit 3\n"},
  };
  for (const auto& c : cases) {
    use_port(free_port());
    env_.set("ILVO_APP_PATH", home_->make_bundle_then(c.name, c.name, c.then).string());
    EXPECT_EQ(outcome(find_app_and_launch(settings)), fill("Could not launch Ilvo.app at {root}/" + c.name)) << c.name;
    auto lock = kit::sys::FileLock::open(lock_path().string());
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->try_lock().value_or(false)) << c.name << ": the lock is still held";
  }
  EXPECT_EQ(runs(), (std::vector<std::string>{"exits-1", "killed", "hands-over-then-fails"}));
}

TEST_F(LauncherTest, AnAppRunThatStaysUpOutlivesTheWaitAndIsNotOurs) {
  env_.set("ILVO_APP_PATH", home_->make_bundle_then("stays", "stays", "exec sleep 60\n").string());
  const LauncherSettings settings{.probe_limit = 200ms, .probe_pause = 20ms, .ready_wait = 300ms};
  EXPECT_EQ(outcome(find_app_and_launch(settings)), fill("Ilvo agent did not become ready on 127.0.0.1:{port}"));

  // AppRun notes its process id on its own time, maybe after the wait.
  pid_t pid = 0;
  ASSERT_TRUE(test_support::eventually([&] { return static_cast<bool>(std::ifstream(root_ / "pids") >> pid); }));
  EXPECT_EQ(::kill(pid, 0), 0) << "AppRun did not outlive the launcher";
  // Its parent is neither us nor in our session: a zombie of ours it can never become.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_line;
  std::getline(stat_file, stat_line);
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, ::getsid(0));
}

TEST_F(LauncherTest, RefusesALockFileOthersControl) {
  env_.set("ILVO_APP_PATH", make_bundle("app", true).string());

  // A link planted at the lock's place is not followed, and its target is
  // not created.
  fs::create_symlink(root_ / "victim", lock_path());
  EXPECT_EQ(outcome(find_app_and_launch(fast)),
            fill("Could not open Ilvo launch lock {lock}: Too many levels of symbolic links"));
  EXPECT_FALSE(fs::exists(root_ / "victim"));

  if (::geteuid() == 0) {  // only root can give a file away
    fs::remove(lock_path());
    std::ofstream(lock_path()) << "";
    ASSERT_EQ(::chown(lock_path().c_str(), 12345, 12345), 0);
    EXPECT_EQ(outcome(find_app_and_launch(fast)),
              fill("Could not open Ilvo launch lock {lock}: Operation not permitted"));
  }
  EXPECT_TRUE(runs().empty());
}

// Run as a separate process by ConcurrentLaunchersStartTheApplicationOnce:
// launches with the environment it was given and writes the outcome to
// $ILVO_LAUNCHER_TEST_RESULT.
TEST(LauncherChild, DISABLED_LaunchAndReport) {
  const char* result = std::getenv("ILVO_LAUNCHER_TEST_RESULT");
  ASSERT_NE(result, nullptr);
  // The first probe is held open by the test until both launchers are in it.
  const auto r = find_app_and_launch(fast);
  std::ofstream(result) << (r ? "ok" : r.error());
}

TEST_F(LauncherTest, ConcurrentLaunchersStartTheApplicationOnce) {
  env_.set("ILVO_APP_PATH", make_bundle("app", true).string());
  Listener down(free_port());  // plays the application before it answers
  use_port(down.port());

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<kit::sys::Child> launchers;
  for (int i = 0; i < 2; ++i) {
    auto child = kit::sys::Child::spawn(
        {self, "--gtest_filter=LauncherChild.DISABLED_LaunchAndReport", "--gtest_also_run_disabled_tests"},
        {.out = kit::sys::Stdio::null,
         .err = kit::sys::Stdio::null,
         .env_set = {{"ILVO_LAUNCHER_TEST_RESULT", (root_ / ("result-" + std::to_string(i))).string()}}});
    ASSERT_TRUE(child) << child.error().message;
    launchers.push_back(std::move(*child));
  }
  // Hold each launcher's first probe until both have probed, then fail both
  // at once: both found the application down and go on to the lock together.
  std::vector<int> probes;
  for (int i = 0; i < 2; ++i) {
    const int fd = down.accept_within(60s);
    ASSERT_GE(fd, 0) << "a launcher never probed";
    probes.push_back(fd);
  }
  for (const int fd : probes) ::close(fd);
  down.close();

  for (auto& launcher : launchers) {
    const auto status = launcher.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }
  EXPECT_EQ(read_file(root_ / "result-0"), "ok");
  EXPECT_EQ(read_file(root_ / "result-1"), "ok");
  EXPECT_EQ(runs(), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace ilvo::client
