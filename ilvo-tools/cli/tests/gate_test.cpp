// The runtime gate: the version rule, and the gate against the fake browser,
// running or started through a fake AppRun.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "ilvo/client/client.h"
#include "ilvo/client/launcher.h"
#include "ilvo/mcp/runtime_gate.h"
#include "peers/fake_app.h"
#include "peers/fake_browser.h"
#include "server_harness.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"

namespace ilvo::mcp::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GateVersion, ThreeNumbersFromZeroOneOneFiftySix) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.156", true},    {"0.1.157", true},   {"0.2.0", true},     {"1.0.0", true},      {"0.1.4294967295", true},
      {"00.01.0156", true}, {"0.1.155", false},  {"0.0.999", false},  {"0.1.156.1", false}, {"0.1", false},
      {"0.1.x", false},     {"0.1.156a", false}, {"", false},         {"0..156", false},    {"0.1.4294967296", false},
      {"+0.1.156", false},  {"0.1.-1", false},   {" 0.1.156", false}, {"v1.0.0", false},
  };
  for (const auto& [version, ok] : cases) EXPECT_EQ(runtime_version_is_supported(version), ok) << version;
  EXPECT_EQ(runtime_version_refusal("0.1.155"),
            "Ilvo 0.1.156 or later is required; local runtime reports 0.1.155. Update Ilvo and restart the MCP "
            "connection.");
}

TEST(GateVersion, FailedGateIsAStartupErrorPayload) {
  const RuntimeGate down([] { return std::expected<void, std::string>(std::unexpected("no browser")); });
  const auto r = ensure_runtime(down);
  ASSERT_FALSE(r);
  EXPECT_EQ(kit::json::to_compact(r.error()),
            R"({"status":"error","error":{"id":"ILVO_STARTUP_ERROR","message":"no browser"}})");
  EXPECT_TRUE(ensure_runtime(RuntimeGate([] { return std::expected<void, std::string>(); })));
}

// Sets environment variables for one test and puts them back afterwards.
using test_support::ScopedEnv;

// The fake browser's health reply for `version`, as one route.
kit::json::Value health_route(const std::string& version, bool with_request_id = true) {
  return json(R"({"path":"/v1/health",)" + std::string(with_request_id ? R"("headers":{"X-Request-Id":"h1"},)" : "") +
              R"("json":{"status":"ok","request_id":"h1","data":{"version":")" + version +
              R"(","pid":7,"browser_proxy_port":0,"worker":{"state":"ready"}}}})");
}

// A loopback port nobody listens on at the time of asking.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// Launcher waits that only a hang reaches: a live or starting fake browser
// answers however slow the machine, a missing one is refused at once.
const client::LauncherSettings fast{
    .probe_limit = test_support::kEventualDeadline, .probe_pause = 20ms, .ready_wait = test_support::kEventualDeadline};

// A temporary directory for the launch lock, a home without an installed
// application, and bundles whose AppRun notes its run and becomes a fake
// browser reporting a given version.
class ProcessGate : public testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("ilvo-mcp-gate");
    root_ = home_->root();
  }

  void TearDown() override { home_.reset(); }

  void use_port(int port) {
    port_ = port;
    env_.set("ILVO_AGENT_PORT", std::to_string(port));
  }

  RuntimeGate gate() const {
    return browser_runtime_gate(client::IlvoClient("http://127.0.0.1:" + std::to_string(port_) + "/v1"), fast);
  }

  fs::path make_bundle(const std::string& version) {
    kit::json::Object script;
    script.insert_or_assign("routes", kit::json::Value(kit::json::Array{health_route(version)}));
    home_->write_health(kit::json::to_compact(kit::json::Value(std::move(script))));
    return home_->make_bundle("Ilvo.app", true, "run");
  }

  int runs() const { return static_cast<int>(home_->runs().size()); }

  static std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

  ScopedEnv env_;
  std::optional<peers::FakeAppHome> home_;
  fs::path root_;
  int port_ = 0;
};

TEST_F(ProcessGate, EveryCallAsksTheRunningBrowserForItsVersion) {
  peers::FakeBrowser browser;
  use_port(browser.port());
  env_.set("ILVO_APP_PATH", (root_ / "missing").string());  // a launch would fail
  const RuntimeGate checked = gate();
  const std::pair<std::string, std::string> cases[] = {
      {"0.1.155", runtime_version_refusal("0.1.155")},
      {"0.1.156", "ok"},
      {"1.0.0", "ok"},
      {"0.1", runtime_version_refusal("0.1")},
      {"0.1.156.1", runtime_version_refusal("0.1.156.1")},
  };
  std::size_t calls = 0;
  for (const auto& [version, want] : cases) {
    browser.script(kit::json::Value(kit::json::Array{health_route(version)}));
    EXPECT_EQ(outcome(checked()), want) << version;
    ++calls;
  }
  // Nothing is remembered: each call probed and asked for the version.
  EXPECT_EQ(browser.requests().size(), 2 * calls);
}

TEST_F(ProcessGate, BrowserThatIsDownIsStartedAndThenChecked) {
  use_port(free_port());
  env_.set("ILVO_APP_PATH", make_bundle("0.1.120").string());
  const RuntimeGate checked = gate();
  EXPECT_EQ(outcome(checked()),
            "Ilvo 0.1.156 or later is required; local runtime reports 0.1.120. Update Ilvo and restart the MCP "
            "connection.");
  EXPECT_EQ(outcome(checked()), runtime_version_refusal("0.1.120"));
  EXPECT_EQ(runs(), 1);  // the second call found it running
}

TEST_F(ProcessGate, LauncherAndClientFailuresPassUnchanged) {
  use_port(free_port());
  std::ofstream(root_ / "file") << "";
  env_.set("ILVO_APP_PATH", (root_ / "file").string());
  EXPECT_EQ(outcome(gate()()), "ILVO_APP_PATH is not an app directory: " + (root_ / "file").string());

  // Healthy to the launcher's probe, but the reply fails the client's checks.
  peers::FakeBrowser browser;
  use_port(browser.port());
  browser.script(kit::json::Value(kit::json::Array{health_route("0.1.200", false)}));
  const auto client_error = client::IlvoClient(browser.base_url()).health();
  ASSERT_FALSE(client_error);
  EXPECT_EQ(outcome(gate()()), client_error.error().to_string());
}

}  // namespace
}  // namespace ilvo::mcp::test
