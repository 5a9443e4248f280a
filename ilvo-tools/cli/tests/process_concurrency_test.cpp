// ilvo-mcp under load through the built program: many tool calls in flight
// while the reading thread keeps answering, a client that reads nothing, and
// a slow call cancelled by the client.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ilvo/client/client.h"
#include "ilvo/mcp/server.h"
#include "kit/http/client.h"
#include "test_support/eventually.h"
#include "tool_session.h"

namespace ilvo::mcp::test {
namespace {

using kit::json::Value;

// A route whose replies the fake holds back until `arrivals` requests have
// come to it: the program's calls and then the test's own, sent once the
// test has read what must come before those replies.
Value held_route(const std::string& path, const std::string& reply, int arrivals) {
  Value r = route("GET", path, reply);
  r.as_object().insert_or_assign("hold_until", Value(static_cast<std::int64_t>(arrivals)));
  return r;
}

class ProcessConcurrency : public ToolSession {
 protected:
  // The last arrival a held route waits for, marked by its query.
  void release(const std::string& path) {
    auto sent = kit::http::Client::send(
        {.url = browser_.base_url() + path + "?release", .timeout = test_support::kEventualDeadline});
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->head.status, 200) << "the program's request never came";
  }

  // What the program sent the browser, the releases left out.
  std::vector<peers::RecordedRequest> program_requests() {
    auto all = tool_requests();
    std::erase_if(all, [](const auto& r) { return r.query == "release"; });
    return all;
  }
};

TEST_F(ProcessConcurrency, PingAndToolsListAnswerWhileManyCallsRun) {
  const std::string status = ok_envelope(kit::json::to_text(client::StatusReport{}));
  constexpr int calls = 24;
  script({held_route("/status", status, calls + 1)});
  McpProcess mcp(env_);
  mcp.send_line(initialize_line);
  ASSERT_NE(mcp.next_line(), "");
  for (int id = 1; id <= calls; ++id) mcp.send_line(call_line(id, "ilvo_status", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  mcp.send_line(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");

  // The browser holds every call back; the reading thread answers at once.
  EXPECT_EQ(mcp.next_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_TRUE(mcp.next_line().starts_with(R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)"));
  release("/status");

  std::set<std::string> answered;
  for (int i = 0; i < calls; ++i) {
    const Value reply = json(mcp.next_line());
    answered.insert(compact(reply.find("id")));
    EXPECT_EQ(compact(reply.find("result")->find("structuredContent")), status);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(program_requests().size(), static_cast<std::size_t>(calls));
}

// The threads of a running process.
std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The most threads a process has had while it lives, sampled continually.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto n = thread_count(pid);
            if (n > peak_) peak_ = n;
            ++samples_;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  std::size_t peak() const { return peak_; }
  std::size_t samples() const { return samples_; }

 private:
  std::atomic<std::size_t> peak_ = 0, samples_ = 0;
  std::jthread sampler_;
};

// A client that sends far more calls than there are call threads and reads
// nothing: each reply is longer than the pipe holds, so every call that got
// a thread stays on it, blocked writing. The threads never pass the bound;
// once the client reads, every call is answered, in turn, and the session
// goes on.
TEST_F(ProcessConcurrency, ThreadsStayBoundedWhileTheClientReadsNothing) {
  const std::string trace = R"({"events":[{"note":")" + std::string(80'000, 'n') + R"("}]})";
  script({route("GET", "/sessions/s1/trace", ok_envelope(trace))});
  McpProcess mcp(env_);
  mcp.send_line(initialize_line);
  ASSERT_NE(mcp.next_line(), "");
  const auto own = thread_count(mcp.pid());
  ThreadPeak threads(mcp.pid());
  constexpr int calls = 200;
  for (int id = 1; id <= calls; ++id) mcp.send_line(call_line(id, "ilvo_session_trace", R"({"session_id":"s1"})"));
  // As many calls as there are threads reach the browser, read or not.
  ASSERT_TRUE(test_support::eventually([&] { return program_requests().size() >= max_call_threads; }));
  const auto seen = threads.samples();
  ASSERT_TRUE(test_support::eventually([&] { return threads.samples() > seen + 1; }));

  mcp.send_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  std::set<std::string> answered;
  bool pinged = false;
  for (int i = 0; i <= calls; ++i) {
    const Value reply = json(mcp.next_line());
    const std::string id = compact(reply.find("id"));
    if (id == R"("p")") {
      pinged = true;
      continue;
    }
    answered.insert(id);
    EXPECT_EQ(compact(reply.find("result")->find("structuredContent")), ok_envelope(trace)) << id;
  }
  EXPECT_TRUE(pinged);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
  EXPECT_LE(threads.peak(), own + max_call_threads);
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(program_requests().size(), static_cast<std::size_t>(calls));
}

// The process's mapped address space in bytes.
std::uint64_t address_space(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// No room for a thread's stack: the call that needed one is answered with
// why, and the session goes on; with room again, calls run.
TEST_F(ProcessConcurrency, ACallThatGetsNoThreadFailsAloneAndTheSessionGoesOn) {
  script({route("GET", "/status", ok_envelope(kit::json::to_text(client::StatusReport{})))});
  McpProcess mcp(env_);
  mcp.send_line(initialize_line);
  ASSERT_NE(mcp.next_line(), "");
  rlimit limit{};
  ASSERT_EQ(::prlimit(mcp.pid(), RLIMIT_AS, nullptr, &limit), 0);
  const auto unlimited = limit;
  limit.rlim_cur = address_space(mcp.pid()) + (2u << 20);
  ASSERT_EQ(::prlimit(mcp.pid(), RLIMIT_AS, &limit, nullptr), 0);
  mcp.send_line(call_line(1, "ilvo_status", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(mcp.next_line(), R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Could not start MCP tool worker: )"
                             R"(Resource temporarily unavailable"},"id":1})");
  EXPECT_EQ(mcp.next_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  ASSERT_EQ(::prlimit(mcp.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  // The failed call's id is free again.
  mcp.send_line(call_line(1, "ilvo_status", "{}"));
  const Value reply = json(mcp.next_line());
  EXPECT_EQ(compact(reply.find("id")), "1");
  EXPECT_EQ(compact(reply.find("result")->find("isError")), "false");
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(ProcessConcurrency, CancelledCallWritesNothing) {
  // Lines are read in order, so once the ping is answered the cancellation
  // has been seen; only then does the cancelled call's browser reply come,
  // and the later call's after it: what stops the cancelled call's reply is
  // the cancellation, not the end of input.
  script({held_route("/status", ok_envelope(kit::json::to_text(client::StatusReport{})), 2),
          held_route("/notifications", ok_envelope(kit::json::to_text(client::BrowserNotificationListData{})), 2)});
  McpProcess mcp(env_);
  mcp.send_line(initialize_line);
  ASSERT_NE(mcp.next_line(), "");
  mcp.send_line(call_line(1, "ilvo_status", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  mcp.send_line(call_line(2, "ilvo_notifications", "{}"));
  mcp.send_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");

  EXPECT_EQ(mcp.next_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  release("/status");
  release("/notifications");
  const Value later = json(mcp.next_line());
  EXPECT_EQ(compact(later.find("id")), "2");
  EXPECT_EQ(compact(later.find("result")->find("isError")), "false");
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(mcp.next_line(), "");  // nothing else was written, the cancelled reply included
  // The cancelled call did reach the browser: only its reply was dropped.
  std::set<std::string> paths;
  for (const auto& r : program_requests()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/v1/status", "/v1/notifications"}));
}

}  // namespace
}  // namespace ilvo::mcp::test
