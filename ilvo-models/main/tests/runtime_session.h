// The models runtime as the browser application runs it: the program on
// pipes, its announcement read, control lines written, events read, and raw
// HTTP exchanges with the address it announced.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/json/reader.h"
#include "kit/sys/process.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"

namespace runtime_test {

using namespace std::chrono_literals;

// A connection to the runtime; `receive_buffer`, when given, is the size
// asked for the client's receive buffer (small: a stream that the client
// does not read soon stalls the runtime's writes).
inline int connect_to(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_to_end(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

// One request on its own connection; every byte of the answer.
inline std::string http(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, bytes);
  return read_to_end(fd);
}

// One request answered as a client that waits for its answer, not for the
// close: the head, then Content-Length bytes of body, or streamed lines up
// to the one that ends the stream (done, or an error line).
inline std::string answer_of(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, bytes);
  std::string all;
  char buffer[65536];
  const auto ended = [&all] {
    const auto head_end = all.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto head = all.substr(0, head_end);
    const auto body = std::string_view(all).substr(head_end + 4);
    if (const auto at = head.find("Content-Length: "); at != std::string::npos)
      return body.size() >= std::stoull(head.substr(at + 16));
    for (std::size_t line = 0, end; (end = body.find('\n', line)) != std::string::npos; line = end + 1) {
      const auto record = body.substr(line, end - line);
      if (record.find("\"done\":true") != std::string_view::npos || record.starts_with("{\"error\"")) return true;
    }
    return false;
  };
  for (ssize_t n; !ended() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

// Every byte of the answer on `fd`, which it closes; nullopt when none came
// and the connection stayed open until `wait` (by default a hang's deadline).
inline std::optional<std::string> answer_unless_left_waiting(
    int fd, std::chrono::seconds wait = test_support::kEventualDeadline) {
  const timeval hang{.tv_sec = wait.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  std::string all;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  const bool waited = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  if (waited) return std::nullopt;
  return all;
}

// One request on its own connection, as answer_unless_left_waiting.
inline std::optional<std::string> http_unless_left_waiting(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, bytes);
  return answer_unless_left_waiting(fd);
}

// The descriptors a running process holds, by number.
inline std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Every core kept busy for as long as it lives.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      spinners_.emplace_back([this] {
        for (volatile std::uint64_t n = 0; spinning_.load(std::memory_order_relaxed);) n = n + 1;
      });
  }
  ~BusyCores() { spinning_ = false; }

 private:
  std::atomic<bool> spinning_{true};
  std::vector<std::jthread> spinners_;
};

// The threads of a running process.
inline std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

inline std::string request(int port, std::string_view method, std::string_view path, std::string_view body = {}) {
  std::string r =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

inline std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// The process's mapped address space in bytes.
inline std::uint64_t address_space(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

struct Options {
  std::filesystem::path models;
  std::filesystem::path data;
  std::map<std::string, std::string> env;
  kit::sys::Stdio in = kit::sys::Stdio::pipe;
  std::optional<int> open_files;    // RLIMIT_NOFILE of the runtime
  std::vector<std::string> limits;  // further `ulimit` arguments, each one limit ("-v 1024")
  std::optional<uid_t> user;        // run as this user (and group), without privileges
  std::string program = ILVO_MODELS_PROGRAM;
};

class Session {
 public:
  explicit Session(const Options& o) {
    std::vector<std::string> argv = {o.program, "--models-runtime", "--models-directory", o.models.string()};
    std::string limits;
    if (o.open_files) limits += "ulimit -n " + std::to_string(*o.open_files) + " && ";
    for (const auto& limit : o.limits) limits += "ulimit " + limit + " && ";
    if (!limits.empty()) argv = {"/bin/sh", "-c", limits + "exec \"$0\" \"$@\"", argv[0], argv[1], argv[2], argv[3]};
    if (o.user) {
      const auto id = std::to_string(*o.user);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    kit::sys::SpawnOptions spawn{.in = o.in, .out = kit::sys::Stdio::pipe, .err = kit::sys::Stdio::pipe};
    spawn.env_set = o.env;
    spawn.env_set["XDG_DATA_HOME"] = o.data.string();
    spawn.env_set.emplace("ILVO_MODELS_RUNTIME_THREADS", "2");
    auto child = kit::sys::Child::spawn(argv, spawn);
    if (!child) throw std::runtime_error("could not start the runtime");
    child_.emplace(std::move(*child));
  }

  // The standard-error line and the announcement; false when the runtime
  // ended first.
  bool announced() {
    auto err = kit::sys::read_line(child_->stderr_fd(), err_buffer_, test_support::hang_deadline());
    if (!err || !*err) return false;
    listening_line = **err;
    auto line = next_line();
    if (!line) return false;
    announcement = *line;
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(*line, v, e) || !v.find("address")) return false;
    address = v.find("address")->as_string();
    port = std::stoi(address.substr(address.rfind(':') + 1));
    return true;
  }

  // The next standard-output line, without its newline.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = test_support::kEventualDeadline) {
    auto line = kit::sys::read_line(child_->stdout_fd(), out_buffer_, std::chrono::steady_clock::now() + wait);
    if (!line || !*line) return std::nullopt;
    return **line;
  }

  // The next standard-output line, or nullopt when `fd` has become readable
  // first.
  std::optional<std::string> next_line_or_readable(int fd) {
    while (out_buffer_.find('\n') == std::string::npos) {
      pollfd p[2] = {{child_->stdout_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return std::nullopt;
      if (p[0].revents != 0) break;
      if (p[1].revents != 0) return std::nullopt;
    }
    return next_line();
  }

  void control(std::string_view text) { (void)child_->write_stdin(text); }
  void close_input() { child_->close_stdin(); }
  void signal(int s) { child_->kill(s); }
  pid_t pid() const { return child_->pid(); }

  // Waits for the end: the exit status and the rest of standard error.
  struct End {
    int status = -1;
    std::string err;
    std::string out;
  };
  End wait() {
    End end;
    end.out = out_buffer_ + test_support::read_all(::dup(child_->stdout_fd()));
    end.err = err_buffer_ + test_support::read_all(::dup(child_->stderr_fd()));
    auto status = child_->wait();
    if (status && status->code) end.status = *status->code;
    return end;
  }

  std::string listening_line;
  std::string announcement;
  std::string address;
  int port = 0;

 private:
  std::optional<kit::sys::Child> child_;
  std::string out_buffer_;
  std::string err_buffer_;
};

}  // namespace runtime_test
