// A scripted HTTP server on 127.0.0.1 (or another loopback address) for client tests and benchmarks: each connection's
// request is read whole, then the handler's steps are played out (send
// bytes, pause, close), so tests can cut a reply at any byte and delay it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace testing_http {

struct Received {
  std::string head;  // request line and headers
  std::string body;
};

struct Send {
  std::string bytes;
};
struct Pause {
  std::chrono::milliseconds ms;
};
using Step = std::variant<Send, Pause>;

// One thread accepts connections and plays each out to its end before taking the next, so the
// handler runs on that thread, one call at a time. A connection carries one request and is then
// closed.
class LoopbackServer {
 public:
  using Handler = std::function<std::vector<Step>(const Received&)>;

  explicit LoopbackServer(Handler h, in_addr_t address = INADDR_LOOPBACK) : handler_(std::move(h)), address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address_);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The bind left the port at 0, so the kernel chose a free one; getsockname reads it back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() polls fd_ straight away.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~LoopbackServer() {
    // The thread must end before the socket is closed, or it could poll a descriptor number
    // already reused.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    in_addr a{htonl(address_)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return "http://" + std::string(text) + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<Received> requests() const {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop request while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c, st);
      ::close(c);
    }
  }

  void handle(int c, std::stop_token st) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto cl = data.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the line end. Without that
          // header `want` stays 0 and the body is empty.
          if (cl != std::string::npos && cl < head_end) want = std::stoul(data.substr(cl + 16));
        }
      }
      // The 4 is the blank line's "\r\n\r\n". For a bare "GET / HTTP/1.1" head_end is 14, so 18
      // bytes complete the request.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (st.stop_requested()) return;
        continue;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Received r{data.substr(0, head_end), data.substr(head_end + 4, want)};
    {
      std::lock_guard l(m_);
      // Recorded before the handler runs, so a client that has its answer finds its request in
      // requests().
      seen_.push_back(r);
    }
    for (const auto& step : handler_(r)) {
      if (auto* s = std::get_if<Send>(&step)) {
        std::size_t off = 0;
        while (off < s->bytes.size()) {
          // With MSG_NOSIGNAL a client that hung up shows as a failed send, which drops the
          // remaining steps, instead of a SIGPIPE that could end the program.
          const ssize_t n = ::send(c, s->bytes.data() + off, s->bytes.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
      } else {
        const auto until = std::chrono::steady_clock::now() + std::get<Pause>(step).ms;
        // Slept in 5 ms slices so that a stop request cuts a long pause short.
        while (std::chrono::steady_clock::now() < until && !st.stop_requested())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  Handler handler_;
  in_addr_t address_;
  int fd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex m_;
  std::vector<Received> seen_;
  std::jthread thread_;
};

// `extra_headers` is inserted as it stands, so each header in it must end with "\r\n". For
// example, reply(404, "no") starts with "HTTP/1.1 404 Status" and gives a Content-Length of 2.
inline std::string reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + (status == 200 ? "OK" : "Status") +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "Connection: close\r\n\r\n" + std::string(body);
}

}  // namespace testing_http
