// ilvo-mcp's cost per tool call, against the HTTP requests the call makes.
//
//   bench_mcp ILVO_MCP_PROGRAM [calls]
//
// A loopback HTTP server in this program (the one the HTTP client tests use)
// plays the browser: it answers from a fixed route table and records every
// request. For each
// measured tool (ilvo_status: no runtime gate; ilvo_list_projects: runtime
// gate, then its own request) one call through ilvo-mcp is recorded; then
// `calls` calls go through ilvo-mcp over its standard streams, and `calls`
// rounds of exactly the recorded requests go straight to the server from
// libcurl, a fresh handle (and so a fresh connection) per request, as our
// HTTP client makes them. Prints both medians and their ratio, then the
// time from starting ilvo-mcp to its initialize reply.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/http/client.h"
#include "kit/json/json.h"
#include "kit/sys/process.h"
#include "test_support/loopback_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request as the peer received it, cut into the parts needed to send it again. Peer::answer
// fills it, Peer::take hands it out, and both replay functions rebuild a request from it. The
// target keeps its query string, because the replays append it to the host and port as it stands.
struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::string> headers;  // "Name: value", as received
  std::string body;
};

// Joins its arguments without escaping, so `data` must already be JSON text and `request_id` must
// hold nothing that JSON would escape.
std::string envelope(std::string_view request_id, std::string_view data) {
  return "{\"status\":\"ok\",\"request_id\":\"" + std::string(request_id) + "\",\"data\":" + std::string(data) + "}";
}

// The body is the finished envelope. The request_id is stored beside it because answer() sends it
// once more as the X-Request-Id header, so it must equal the one inside the body.
struct Route {
  std::string method, path, request_id, body;
};

// Built on the first call and never changed after that, so the server's handler can read it
// without the lock and keep pointers into it.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/v1/health", "h1",
       envelope("h1", R"({"version":"0.1.200","pid":4242,"browser_proxy_port":0,"worker":{"state":"ready"}})")},
      {"GET", "/v1/status", "r-status",
       envelope(
           "r-status",
           R"({"overall_status":"ok","running_count":2,"total_count":2,"build":null,"checks":[{"id":"runtime",)"
           R"("name":"Browser runtime","kind":"process","running":true,"status":"ok","detail":"","pids":[4242]}]})")},
      {"GET", "/v1/projects", "r-projects",
       envelope("r-projects", R"({"projects":[{"id":"p1","name":"Research","session_count":2}]})")},
  };
  return table;
}

// The browser's side: answers from the route table and records every
// request, in the order they came.
class Peer {
 public:
  Peer() : server_([this](const testing_http::Received& r) { return answer(r); }) {}
  int port() const { return server_.port(); }
  // Leaves the list empty, so each call returns just the requests that came since the one before.
  // main relies on this to separate warm-up traffic from the one recorded call.
  std::vector<Recorded> take() {
    std::lock_guard l(m_);
    return std::exchange(seen_, {});
  }

 private:
  std::vector<testing_http::Step> answer(const testing_http::Received& received) {
    Recorded r;
    std::size_t at = received.head.find("\r\n");
    const std::string request_line = received.head.substr(0, at);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    // For "GET /v1/status HTTP/1.1" the spaces are at 3 and 14, so the method is the first 3
    // characters and the target is the 14 - 3 - 1 = 10 characters from position 4.
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // `at` stands on the line break before a header, and + 2 steps over it. The last header has no
    // break after it: `next` is then npos, which makes substr take the rest and ends the loop.
    while (at != std::string::npos) {
      const auto next = received.head.find("\r\n", at + 2);
      r.headers.push_back(received.head.substr(at + 2, next == std::string::npos ? next : next - at - 2));
      at = next;
    }
    r.body = received.body;

    // The query is cut off for the route lookup only; r.target still has it for the replay.
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::string reply;
    const Route* route = nullptr;
    for (const auto& candidate : routes())
      if (candidate.method == r.method && candidate.path == path) route = &candidate;
    if (route)
      reply = testing_http::reply(200, route->body,
                                  "Content-Type: application/json\r\nX-Request-Id: " + route->request_id + "\r\n");
    else
      reply = testing_http::reply(
          404, R"({"status":"error","request_id":"r-none","error":{"code":404,"message":"no route"}})",
          "Content-Type: application/json\r\nX-Request-Id: r-none\r\n");
    {
      // The record is stored before the reply is handed to the server, so once a client has its
      // reply, its request is already in the list that take() returns.
      std::lock_guard l(m_);
      seen_.push_back(std::move(r));
    }
    return {testing_http::Send{std::move(reply)}};
  }

  std::mutex m_;
  std::vector<Recorded> seen_;
  testing_http::LoopbackServer server_;  // last: stops before what its handler uses goes
};

// libcurl treats any other return value than the full byte count as a write error and aborts the
// transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Sends one recorded request as our HTTP client would: its own handle, no
// proxy for loopback, the same method, target, headers and body.
void replay(int port, const Recorded& r) {
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + r.target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off even when the environment names one; leaving the option
  // unset would let those variables apply.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &discard);
  curl_slist* headers = nullptr;
  for (const auto& h : r.headers) {
    const std::string name = h.substr(0, h.find(':'));
    // libcurl writes these two itself, from the URL and from the body size, so the recorded ones
    // must not be sent as well.
    if (strcasecmp(name.c_str(), "host") == 0 || strcasecmp(name.c_str(), "content-length") == 0) continue;
    headers = curl_slist_append(headers, h.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (r.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // This replaces only the method word. The options below still make it a request with a body,
    // which is a POST by default.
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once. Without
    // it libcurl would measure the body with strlen and stop at a zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
  }
  // Only a failed transfer counts here. A 404 from the peer still returns CURLE_OK, since
  // CURLOPT_FAILONERROR is not set.
  if (curl_easy_perform(c) != CURLE_OK) {
    std::fprintf(stderr, "a direct request failed: %s %s\n", r.method.c_str(), r.target.c_str());
    std::exit(1);
  }
  // libcurl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

// The same through our HTTP client, as ilvo-mcp sends it.
void replay_with_kit(int port, const Recorded& r) {
  kit::http::Request request;
  request.method = r.method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + r.target;
  for (const auto& h : r.headers) {
    const auto colon = h.find(':');
    const std::string name = h.substr(0, colon);
    if (strcasecmp(name.c_str(), "host") == 0 || strcasecmp(name.c_str(), "content-length") == 0) continue;
    request.headers.push_back({name, h.substr(h.find_first_not_of(' ', colon + 1))});
  }
  if (r.method != "GET") request.body = r.body;
  if (!kit::http::Client::send(request)) {
    std::fprintf(stderr, "a request through kit::http failed: %s %s\n", r.method.c_str(), r.target.c_str());
    std::exit(1);
  }
}

// Sorts its own copy, so the caller's samples keep their order. The vector must not be empty. With
// an even count it takes the upper of the two middle values: for 400 samples, index 200.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One ilvo-mcp process, spoken to in lock step: call() writes one line and waits for one line
// back, so no two requests are under way at once. A failure to start, write or read ends the whole
// benchmark, as its times would mean nothing.
class Mcp {
 public:
  Mcp(const std::string& program, const kit::sys::SpawnOptions& options) : child_(start(program, options)) {}
  std::string call(const std::string& line) {
    if (!child_.write_stdin(line + "\n")) std::exit(1);
    // The buffer is a member, not a local, so that anything read_line leaves in it is there for
    // the next call.
    auto reply = kit::sys::read_line(child_.stdout_fd(), buffer_, Clock::now() + std::chrono::seconds(30));
    if (!reply || !*reply) {
      std::fprintf(stderr, "ilvo-mcp gave no reply to %s\n", line.c_str());
      std::exit(1);
    }
    return **reply;
  }
  void finish() {
    // Input is closed before the wait: a child that reads until end of input would otherwise not
    // exit, and wait() would block.
    child_.close_stdin();
    (void)child_.wait();
  }

 private:
  // Static because it runs in the initializer list, before child_ exists.
  static kit::sys::Child start(const std::string& program, const kit::sys::SpawnOptions& options) {
    auto child = kit::sys::Child::spawn({program}, options);
    if (!child) {
      std::fprintf(stderr, "could not start %s: %s\n", program.c_str(), child.error().message.c_str());
      std::exit(1);
    }
    return std::move(*child);
  }

  kit::sys::Child child_;
  std::string buffer_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";

// The tool name goes in unescaped, and the text must stay on one line, since call() marks the end
// of a message with a newline.
std::string tool_call(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":{}}})";
}

// Fails on text that is not JSON, on a reply without "result" (a JSON-RPC error) and on a result
// whose isError is true, which is how MCP reports a failed tool. A missing isError counts as
// success.
void check_reply(const std::string& reply, std::string_view tool) {
  kit::json::Value v;
  kit::json::Error e;
  const kit::json::Value* result = kit::json::parse(reply, v, e) ? v.find("result") : nullptr;
  const kit::json::Value* is_error = result ? result->find("isError") : nullptr;
  if (!result || (is_error && is_error->is_bool() && is_error->as_bool())) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(tool.size()), tool.data(), reply.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mcp ILVO_MCP_PROGRAM [calls]\n");
    return 2;
  }
  const std::string program = argv[1];
  // atoi gives 0 for text that is not a number, so "abc" runs 5 calls; leaving the argument out
  // runs 400.
  const int calls = argc > 2 ? std::max(5, std::atoi(argv[2])) : 400;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Peer peer;

  // The process id keeps runs at the same time out of each other's directory.
  const auto home = std::filesystem::temp_directory_path() / ("ilvo-bench-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  kit::sys::SpawnOptions options;
  options.in = kit::sys::Stdio::pipe;
  options.out = kit::sys::Stdio::pipe;
  options.env_set = {
      {"ILVO_AGENT_PORT", std::to_string(peer.port())}, {"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}};
  options.env_unset = {"ILVO_APP_PATH"};

  std::printf("%d calls per tool; per-call medians, ilvo-mcp against its own requests sent directly\n", calls);
  for (const std::string_view tool : {"ilvo_status", "ilvo_list_projects"}) {
    Mcp mcp(program, options);
    mcp.call(kInitialize);
    for (int i = 0; i < 5; ++i) check_reply(mcp.call(tool_call(i + 1, tool)), tool);  // warm-up
    // Throws away what start-up and warm-up sent, so the next take() holds the requests of exactly
    // one call.
    peer.take();
    check_reply(mcp.call(tool_call(6, tool)), tool);
    const std::vector<Recorded> requests = peer.take();

    std::vector<double> through, direct;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      const std::string reply = mcp.call(tool_call(100 + i, tool));
      through.push_back(seconds_since(t0));
      // Checked after the sample is stored, so parsing the reply is not part of the time.
      if (i == 0) check_reply(reply, tool);
    }
    // The child is gone before the direct rounds start, so it cannot take processor time from
    // them.
    mcp.finish();
    std::vector<double> with_kit;
    for (int i = 0; i < calls; ++i) {
      // One sample covers the full set of recorded requests, to match one tool call. The two
      // clients alternate within each pass, so a slow spell of the machine touches both.
      auto t0 = Clock::now();
      for (const auto& r : requests) replay(peer.port(), r);
      direct.push_back(seconds_since(t0));
      t0 = Clock::now();
      for (const auto& r : requests) replay_with_kit(peer.port(), r);
      with_kit.push_back(seconds_since(t0));
    }
    // Drops the records of the replays, so they neither pile up nor reach the next tool's
    // recording.
    peer.take();
    std::string sent;
    for (const auto& r : requests) sent += (sent.empty() ? "" : ", ") + r.method + " " + r.target;
    const double t = median(through), d = median(direct);
    std::printf("%-20s %.3f ms through ilvo-mcp, %.3f ms direct (%s) -> ratio %.2fx (goal <= 1.1)\n",
                std::string(tool).c_str(), t * 1e3, d * 1e3, sent.c_str(), t / d);
    std::printf("%-20s %.3f ms the same requests through kit::http -> ratio %.2fx to direct\n", "",
                median(with_kit) * 1e3, median(with_kit) / d);
  }

  {
    // The floor under every call: one request and reply over the standard
    // streams, answered by the reading thread without HTTP.
    Mcp mcp(program, options);
    mcp.call(kInitialize);
    std::vector<double> pings;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      mcp.call(R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) + R"(,"method":"ping"})");
      pings.push_back(seconds_since(t0));
    }
    // A tool call refused by its argument check: the hand-over to a worker
    // thread, without HTTP.
    std::vector<double> refused;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      // The reply does not go through check_reply, which would end the run on the refusal this
      // loop is meant to time.
      mcp.call(R"({"jsonrpc":"2.0","id":)" + std::to_string(5000 + i) +
               R"(,"method":"tools/call","params":{"name":"ilvo_status","arguments":{"unexpected":1}}})");
      refused.push_back(seconds_since(t0));
    }
    mcp.finish();
    std::printf("%-20s %.3f ms (the standard-stream round trip alone)\n", "ping", median(pings) * 1e3);
    std::printf("%-20s %.3f ms (a tool call refused before any request: the worker hand-over)\n", "refused call",
                median(refused) * 1e3);
  }

  std::vector<double> starts;
  for (int i = 0; i < 30; ++i) {
    // The clock starts before the process is spawned and is read before finish(), so a sample
    // includes the spawn but not the shutdown.
    const auto t0 = Clock::now();
    Mcp mcp(program, options);
    mcp.call(kInitialize);
    starts.push_back(seconds_since(t0));
    mcp.finish();
  }
  std::printf("start to initialize reply: best %.2f ms, median %.2f ms\n",
              *std::min_element(starts.begin(), starts.end()) * 1e3, median(starts) * 1e3);
  // Each child was waited for in finish(), so none still uses the directory.
  std::filesystem::remove_all(home);
  curl_global_cleanup();
  return 0;
}
