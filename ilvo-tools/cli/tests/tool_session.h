// Runs the built ilvo-mcp against the fake browser: the environment that
// points it at the fake (a private home and runtime directory, an app path
// that cannot be launched), scripted health replies that let the runtime
// gate pass or refuse, and whole sessions of protocol lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "server_harness.h"
#include "test_support/run_process.h"

namespace ilvo::mcp::test {

using test_support::ProcessOptions;
using test_support::ProcessOutcome;
using test_support::run_process;

// The fake's health reply for `version`, answering every probe.
inline kit::json::Value healthy(const std::string& version = "0.1.200") {
  return json(R"({"path":"/v1/health","headers":{"X-Request-Id":"h1"},"json":{"status":"ok","request_id":"h1",)"
              R"("data":{"version":")" +
              version + R"(","pid":7,"browser_proxy_port":0,"worker":{"state":"ready"}}}})");
}

// {"status":"ok","request_id":ID,"data":DATA}
inline std::string ok_envelope(const std::string& data, const std::string& request_id = "r1") {
  return R"({"status":"ok","request_id":")" + request_id + R"(","data":)" + data + "}";
}

// A route answering `method path` with `reply` (an envelope text) and the
// request id header of "r1".
inline kit::json::Value route(const std::string& method, const std::string& path, const std::string& reply,
                              int status = 200) {
  kit::json::Object r;
  r.insert_or_assign("method", kit::json::Value(method));
  r.insert_or_assign("path", kit::json::Value("/v1" + path));
  r.insert_or_assign("status", kit::json::Value(static_cast<std::int64_t>(status)));
  r.insert_or_assign("headers", json(R"({"X-Request-Id":"r1"})"));
  r.insert_or_assign("json", json(reply));
  return kit::json::Value(std::move(r));
}

inline std::string call_line(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// The built ilvo-mcp as a child with piped standard streams, driven line by
// line. Its standard error is inherited, so faults show in the test log.
class McpProcess {
 public:
  explicit McpProcess(const std::map<std::string, std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = ILVO_MCP_EXE;
    char* argv[] = {exe.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("could not start ilvo-mcp");
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;
  ~McpProcess() {
    if (pid_ > 0) finish();
    if (out_ >= 0) ::close(out_);
  }

  void send_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("ilvo-mcp stopped reading");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next reply line without its line feed; "" at the end of output
  // (or the unterminated rest of the output, if any).
  std::string next_line() { return next_line_of(out_, buffer_); }

  pid_t pid() const { return pid_; }

  // Ends the input and waits for the program; its exit status. What it
  // wrote last can still be read afterwards.
  int finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class ToolSession : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ilvo-mcp-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directory(root_ / "home");
    std::filesystem::create_directory(root_ / "run");
    // The launcher's first health probe has 300 ms; on a loaded machine the
    // fake browser can miss that, and the launcher then starts the app. This
    // one hands over at once, so the readiness probes that follow find the
    // browser that is already running, as they would the real one.
    const auto app = root_ / "Ilvo.app";
    std::filesystem::create_directory(app);
    {
      std::ofstream run(app / "AppRun");
      run << "#!/bin/sh\nexit 0\n";
    }
    std::filesystem::permissions(app / "AppRun", std::filesystem::perms::owner_all);
    env_ = {{"ILVO_AGENT_PORT", std::to_string(browser_.port())},
            {"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"ILVO_APP_PATH", app.string()}};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The browser routes, after the health reply that lets the gate pass.
  void script(std::vector<kit::json::Value> routes, const std::string& version = "0.1.200") {
    kit::json::Array all{healthy(version)};
    for (auto& r : routes) all.push_back(std::move(r));
    browser_.script(kit::json::Value(std::move(all)));
    browser_.reset();
  }

  // Runs one session: initialize, then `lines`, keeping the input open until
  // every request among them has its reply (the end of input would cancel
  // calls still running), then the end of input. The replies by the compact
  // JSON of their id (initialize's id 0 left out).
  std::map<std::string, kit::json::Value> session(const std::vector<std::string>& lines) {
    McpProcess mcp(env_);
    mcp.send_line(initialize_line);
    std::size_t expected = 0;
    for (const auto& l : lines) {
      mcp.send_line(l);
      expected += json(l).find("id") != nullptr;
    }
    std::map<std::string, kit::json::Value> replies;
    mcp.next_line();  // initialize
    while (replies.size() < expected) {
      const std::string line = mcp.next_line();
      if (line.empty()) break;  // ended early; the caller's checks report it
      kit::json::Value reply = json(line);
      replies.emplace(kit::json::to_compact(*reply.find("id")), std::move(reply));
    }
    EXPECT_EQ(mcp.finish(), 0);
    return replies;
  }

  // The result of one tools/call, run in a session of its own.
  kit::json::Value call(const std::string& tool, const std::string& arguments) {
    auto replies = session({call_line(1, tool, arguments)});
    EXPECT_EQ(replies.size(), 1u);
    const kit::json::Value* result = replies["1"].find("result");
    EXPECT_NE(result, nullptr) << kit::json::to_compact(replies["1"]);
    return result ? *result : kit::json::Value();
  }

  // What the browser received, the gate's health probes left out.
  std::vector<peers::RecordedRequest> tool_requests() {
    std::vector<peers::RecordedRequest> out;
    for (auto& r : browser_.requests())
      if (r.path != "/v1/health") out.push_back(std::move(r));
    return out;
  }

  std::size_t health_requests() {
    std::size_t n = 0;
    for (const auto& r : browser_.requests()) n += r.path == "/v1/health";
    return n;
  }

  peers::FakeBrowser browser_;
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
};

inline std::string compact(const kit::json::Value* v) { return v ? kit::json::to_compact(*v) : "<absent>"; }

}  // namespace ilvo::mcp::test
