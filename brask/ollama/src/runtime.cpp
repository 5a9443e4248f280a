// The runtime's start, main loop and shutdown. One thread each accepts
// connections, reads control lines and reads the stop signals; all of them
// report to the main loop through one channel, so the loop handles one event
// at a time and in arrival order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <variant>

#include "brask/ollama/runtime.h"
#include "kit/sys/environment.h"
#include "kit/sys/private_stdin.h"
#include "kit/sys/protocol_line.h"
#include "kit/sys/write_line.h"
#include "kit/text/utf8.h"

namespace brask::local::ollama {
namespace {

constexpr std::size_t control_line_limit = 8192;

std::string system_error(std::string_view what, int code) { return std::string(what) + ": " + std::strerror(code); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An eventfd that a stop request makes readable, for threads that wait in
// poll. The descriptor is made before its thread starts: a thread that
// found the table full (the listener accepts from the start) could never be
// woken.
class StopWake {
 public:
  StopWake(Fd fd, std::stop_token stop) : fd_(std::move(fd)), callback_(stop, [this] { wake(); }) {}
  int fd() const { return fd_.get(); }

 private:
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  Fd fd_;
  std::stop_callback<std::function<void()>> callback_;
};

Result<Fd> wake_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(Error{"Could not start the local model API", {std::strerror(errno)}});
  return Fd(fd);
}

struct Accepted {
  int fd;
};
struct AcceptFailed {
  std::string message;
};
struct ControlInput {
  kit::sys::SysResult<std::optional<std::string>> line;
};
struct ConnectionEnded {
  std::uint64_t id;
};
struct ModelTaskEnded {
  std::uint64_t task;
  std::optional<std::string> crash;
};
struct StopSignal {};
using Event = std::variant<Accepted, AcceptFailed, ControlInput, ConnectionEnded, ModelTaskEnded, StopSignal>;
using Events = kit::sync::Channel<Event>;

// Accept failures that concern only the connection at the head of the
// queue, or none: a signal, a spurious wake-up, a connection reset before it
// was taken, and the network errors the system hands on from a pending
// connection. The next accept may well succeed.
bool retry_now(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}
bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE; }
bool out_of_memory(int e) { return e == ENOBUFS || e == ENOMEM; }

// A descriptor held back for when the table is full.
int spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Out of descriptors: the spare makes room for the connection at the head
// of the queue, which is told why and closed at once (this is the only
// accept thread: a peer that keeps its end open must not hold up the next);
// its number becomes the spare again without ever being free, so nothing
// else can take it meanwhile. False when there is no spare or no connection
// could be taken with it.
bool refuse_with_spare(int listener, Fd& spare, int error) {
  if (spare.get() < 0) return false;
  spare.reset();
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    spare = Fd(spare_descriptor());
    return false;
  }
  Socket socket(fd);
  (void)write_error_response(socket, 503, cannot_serve(std::system_error(error, std::generic_category())));
  socket.finish_now();
  // The spare is a second name of the listener: only its number matters.
  if (::dup3(listener, socket.fd(), O_CLOEXEC) >= 0) spare = Fd(socket.release());
  return true;
}

void accept_loop(int listener, std::chrono::milliseconds backoff, Fd wake_on_stop, Fd spare, Events& events,
                 std::stop_token stop) {
  StopWake wake(std::move(wake_on_stop), stop);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      events.send(AcceptFailed{system_error("Could not wait for connections", errno)});
      return;
    }
    if (stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      events.send(Accepted{fd});
      continue;
    }
    const int e = errno;
    if (retry_now(e)) continue;
    if (out_of_descriptors(e) && refuse_with_spare(listener, spare, e)) continue;
    // Out of descriptors with no spare (it went to another use while it
    // was free), or out of memory: wait for connections to end, rather
    // than spin or give up, and take the spare back once there is room.
    if (out_of_descriptors(e) || out_of_memory(e)) {
      kit::sync::sleep_for(stop, backoff);
      if (spare.get() < 0) spare = Fd(spare_descriptor());
      continue;
    }
    events.send(AcceptFailed{system_error("Could not accept a connection", e)});
    return;
  }
}

void control_reader(kit::sys::PrivateStdin& input, Events& events, std::stop_token stop) {
  kit::sys::BufferedInput reader([&input, stop](std::span<char> buffer) { return input.read(buffer, stop); });
  while (!stop.stop_requested()) {
    auto line = reader.read_protocol_line(control_line_limit);
    if (stop.stop_requested()) return;
    if (line && *line)
      if (auto invalid = kit::text::describe_invalid_utf8(**line))
        line = std::unexpected(kit::sys::SysError{"Protocol line is not valid UTF-8: " + *invalid, 0});
    const bool last = !line || !*line;
    events.send(ControlInput{std::move(line)});
    if (last) return;
  }
}

void signal_reader(int sigterm_fd, int sigint_fd, Fd wake_on_stop, Events& events, std::stop_token stop) {
  StopWake wake(std::move(wake_on_stop), stop);
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{wake.fd(), POLLIN, 0}, {sigterm_fd, POLLIN, 0}, {sigint_fd, POLLIN, 0}};
    const nfds_t n = sigint_fd >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) continue;
    if (stop.stop_requested()) return;
    for (nfds_t i = 1; i < n; ++i)
      if (fds[i].revents & POLLIN) {
        signalfd_siginfo info;
        (void)!::read(fds[i].fd, &info, sizeof info);
        events.send(StopSignal{});
        return;
      }
  }
}

// Connections answered 503 because no thread could serve them. Each stays
// open a moment after its answer: closing with the request still unread
// would reset the connection and could take the answer with it.
class Refused {
 public:
  void refuse(int fd, const std::string& message) {
    Socket socket(fd);
    (void)write_error_response(socket, 503, message);
    socket.finish_now();
    if (lingering_.size() == max_lingering) lingering_.pop_front();
    lingering_.emplace_back(std::move(socket), std::chrono::steady_clock::now() + linger);
  }
  // Closes those whose moment has passed, dropping what their peers sent.
  void prune() {
    for (auto& [socket, until] : lingering_) socket.drop_queued();
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.front().second <= now) lingering_.pop_front();
  }

 private:
  static constexpr std::size_t max_lingering = 64;
  static constexpr std::chrono::seconds linger{1};
  std::deque<std::pair<Socket, std::chrono::steady_clock::time_point>> lingering_;
};

Result<Fd> signal_fd(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    return std::unexpected(Error{system_error("Could not set up the signal handler", errno), {}});
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return std::unexpected(Error{system_error("Could not set up the signal handler", errno), {}});
  return Fd(fd);
}

}  // namespace

RuntimeSettings RuntimeSettings::from_environment() {
  RuntimeSettings s;
  // The two waits only shorten; the engine runs at most 512 threads.
  constexpr std::uint64_t most_threads = 512;
  if (auto v = kit::sys::env_millis("ILVO_MODELS_RUNTIME_CONNECTION_LIMIT_MS", s.connection_limit))
    s.connection_limit = *v;
  if (auto v = kit::sys::env_millis("ILVO_MODELS_RUNTIME_ACCEPT_BACKOFF_MS", s.accept_backoff)) s.accept_backoff = *v;
  if (auto v = kit::sys::env_number("ILVO_MODELS_RUNTIME_THREADS", 1, most_threads))
    s.threads = static_cast<std::uint32_t>(*v);
  return s;
}

Result<void> run_models_runtime(const std::filesystem::path& directory,
                                std::shared_ptr<const config::ProviderStorage> storage, RuntimeSettings settings,
                                Loader loader, int out_fd) {
  // 1. Storage.
  Runtime runtime{.storage = RuntimeStorage{directory, std::move(storage)},
                  .settings = settings,
                  .loader = loader ? std::move(loader) : model_loader(settings.threads),
                  .emit = emit_to(out_fd)};

  // 2. The listener on 127.0.0.1, a port of the system's choosing.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return std::unexpected(
        Error{"Could not bind the local model API on 127.0.0.1:0", {system_error("Could not bind", errno)}});

  // 3. The stop signals, read on a thread of their own.
  auto sigterm = signal_fd(SIGTERM);
  if (!sigterm) return std::unexpected(sigterm.error());
  Result<Fd> sigint = settings.fail_sigint_setup
                          ? Result<Fd>(std::unexpected(Error{"Could not set up the SIGINT handler", {}}))
                          : signal_fd(SIGINT);
  // A broken SIGINT set-up is a start-up failure, so it cannot pass for a
  // clean stop. The signals stay blocked to the end: a second signal must
  // not end the process in the middle of its shutdown.
  if (!sigint) return std::unexpected(sigint.error());

  // 4, 5. The address text.
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(Error{system_error("Could not read the listener's address", errno), {}});
  runtime.port = ntohs(address.sin_port);
  const std::string address_text = "http://127.0.0.1:" + std::to_string(runtime.port);

  // What serving needs is had before the address is told: standard input,
  // the wake-ups and the threads that feed the main loop. A shortage here
  // ends the start-up unannounced, never a runtime already announced.
  Events events;
  auto input = kit::sys::PrivateStdin::create();
  if (!input) return std::unexpected(Error{input.error().message, {}});
  auto accept_wake = wake_fd();
  if (!accept_wake) return std::unexpected(accept_wake.error());
  auto signal_wake = wake_fd();
  if (!signal_wake) return std::unexpected(signal_wake.error());
  // A connection must find a descriptor, and the spare must be there for
  // those that find none.
  Fd spare(spare_descriptor());
  {
    const Fd room(spare.get() < 0 ? -1 : spare_descriptor());
    if (room.get() < 0) return std::unexpected(Error{system_error("Could not accept a connection", errno), {}});
  }
  // The feeding threads; stopped and joined before what they use goes.
  struct Feeders {
    std::jthread reader, signals, acceptor;
    void stop() {
      for (auto* t : {&acceptor, &reader, &signals}) t->request_stop();
      for (auto* t : {&acceptor, &reader, &signals})
        if (t->joinable()) t->join();
    }
    ~Feeders() { stop(); }
  } feeders;
  try {
    runtime.limits.start();
    feeders.reader = std::jthread([&](std::stop_token stop) { control_reader(*input, events, stop); });
    feeders.signals = std::jthread([&, wake = std::move(*signal_wake)](std::stop_token stop) mutable {
      signal_reader(sigterm->get(), sigint->get(), std::move(wake), events, stop);
    });
    feeders.acceptor =
        std::jthread([&, wake = std::move(*accept_wake), spare = std::move(spare)](std::stop_token stop) mutable {
          accept_loop(listener.get(), settings.accept_backoff, std::move(wake), std::move(spare), events, stop);
        });
  } catch (const std::system_error& e) {
    return std::unexpected(Error{"Could not start the local model API", {e.code().message()}});
  }

  // 6, 7. The two announcements, standard error first.
  const std::string listening = "Brask local model API listening on " + address_text;
  (void)kit::sys::write_line(STDERR_FILENO, listening);
  kit::json::Object announcement;
  announcement.insert_or_assign("type", "service");
  announcement.insert_or_assign("address", address_text);
  runtime.emit(announcement);

  // 8-10. The control side and the connection set.
  std::map<std::uint64_t, std::jthread> connections;
  std::uint64_t next_connection = 1;
  Refused refused;
  Result<void> result;
  {
    ControlLoop control(runtime, [&events](std::uint64_t task, std::optional<std::string> crash) {
      events.send(ModelTaskEnded{task, std::move(crash)});
    });
    bool running = true;
    while (running) {
      auto event = events.receive();
      if (!event) break;
      refused.prune();
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Accepted>) {
              const auto id = next_connection++;
              try {
                connections.emplace(id, std::jthread([&runtime, &events, fd = e.fd, id](std::stop_token stop) {
                                      connection_task(runtime, fd, stop);
                                      events.send(ConnectionEnded{id});
                                    }));
              } catch (const std::system_error& error) {
                refused.refuse(e.fd, cannot_serve(error));
              } catch (...) {
                // Out of memory: not even an answer can be made.
                ::close(e.fd);
              }
            } else if constexpr (std::is_same_v<E, ConnectionEnded>) {
              connections.erase(e.id);
            } else if constexpr (std::is_same_v<E, AcceptFailed>) {
              result = std::unexpected(Error{e.message, {}});
              running = false;
            } else if constexpr (std::is_same_v<E, StopSignal>) {
              running = false;
            } else if constexpr (std::is_same_v<E, ModelTaskEnded>) {
              if (auto r = control.task_ended(e.task, std::move(e.crash)); !r) {
                result = std::unexpected(r.error());
                running = false;
              }
            } else if constexpr (std::is_same_v<E, ControlInput>) {
              if (!e.line) {
                result = std::unexpected(Error{e.line.error().message, {}});
                running = false;
              } else if (!*e.line) {
                // End of input: abort the model tasks and end once they
                // have.
                control.drain();
                running = false;
              } else if (auto r = control.handle_line(**e.line); !r) {
                result = std::unexpected(r.error());
                running = false;
              }
            }
          },
          *event);
    }
    // Shutdown: the feeding threads stop and the control side goes (its
    // tasks are aborted), then every connection.
    feeders.stop();
  }
  for (auto& [id, connection] : connections) connection.request_stop();
  // Connection threads report their end on the channel; nobody reads it now.
  events.close();
  connections.clear();

  // The loaded models go under the engines lock, after every user is gone.
  {
    StopLock lock(runtime.engines.mutex, {});
    runtime.engines.entries.clear();
  }
  // Accepted connections nobody took over are closed.
  while (auto event = events.try_receive())
    if (auto* accepted = std::get_if<Accepted>(&*event)) ::close(accepted->fd);
  return result;
}

}  // namespace brask::local::ollama
