// N concurrent `ilvo_status` calls through the tool wrappers against the same
// N requests sent with the RPC client from N threads, in one run, against a
// loopback peer that answers every status request after a fixed delay.
//
//   bench_tool_calls --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// Compare the medians of Wrapper/N/D and Client/N/D; with a delay of D ms, a
// batch of 8 wrapper calls should end within 1.2 D.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ilvo/client/client.h"
#include "ilvo/host/status_tools.h"

namespace {

// A thread-per-connection HTTP peer: reads one request head, waits
// `delay_ms`, answers the status envelope and closes.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 256);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  void set_delay(int ms) { delay_ms_ = ms; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, delay = delay_ms_.load()] { answer(c, delay); }).detach();
    }
  }
  static void answer(int c, int delay_ms) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    static const std::string body =
        R"({"status":"ok","request_id":"r1","data":{"overall_status":"ready","running_count":1,"total_count":1,)"
        R"("build":null,"checks":[{"id":"c","name":"n","kind":"k","running":true,"status":"ok","detail":"","pids":[1]}]}})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: r1\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> delay_ms_{0};
  std::thread acceptor_;
};

LoopbackPeer& peer() {
  static LoopbackPeer p;
  return p;
}

template <class Call>
void run_batch(benchmark::State& state, Call call) {
  const int n = static_cast<int>(state.range(0));
  peer().set_delay(static_cast<int>(state.range(1)));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&] {
        if (!call()) ++failures;
      });
    for (auto& t : threads) t.join();
  }
  if (failures) state.SkipWithError("a call failed");
}

void Wrapper(benchmark::State& state) {
  const auto entry =
      ilvo::host::register_status_tool(ilvo::host::IlvoStatusTool(ilvo::client::IlvoClient(peer().base_url())));
  run_batch(state, [&] { return entry.call("null").has_value(); });
}

void Client(benchmark::State& state) {
  const ilvo::client::IlvoClient client(peer().base_url());
  run_batch(state, [&] { return client.status().has_value(); });
}

// {calls, reply delay in ms}
BENCHMARK(Wrapper)->Args({1, 0})->Args({8, 0})->Args({8, 50})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Client)->Args({1, 0})->Args({8, 0})->Args({8, 50})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
