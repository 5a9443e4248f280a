/*
 * Gets a decision from a child process that is started for one request and speaks one JSON line
 * each way. local_decision types and prepares the request, exchange runs the child, and the line
 * that comes back is checked as an event and then as a response to the prepared request. Answers
 * settled without the model are merged in last. Blocking pipe waits go through wait_ready, which
 * also watches a StopSignal, while a detached thread collects the child's exit, so a dropped call
 * can return without waiting for the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "ilvo/host/delegate/dispatch.h"
#include "kit/json/json.h"
#include "kit/sys/process.h"
#include "kit/sys/protocol_line.h"
#include "kit/text/utf8.h"

namespace ilvo::host::delegate {

namespace bd = brask::decision;
using kit::json::Value;

namespace {

std::unexpected<RunError> provider(std::string text) { return std::unexpected(RunError::provider(std::move(text))); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An eventfd that becomes readable once the call is dropped, so waits on
// the child's pipes end at once.
class StopSignal {
 public:
  // The callback runs inside this constructor if the stop was already requested, so the descriptor
  // must exist by then.
  explicit StopSignal(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(stop), [this] {
          const std::uint64_t one = 1;
          if (fd_.get() >= 0) [[maybe_unused]]
            auto n = ::write(fd_.get(), &one, sizeof one);
        }) {}
  int fd() const { return fd_.get(); }

 private:
  // Member order matters: `fd_` is made before the callback that writes to it and closed after it.
  // Destroying the callback first waits for one running on another thread, so no write can reach a
  // closed descriptor.
  Fd fd_;
  std::stop_callback<std::function<void()>> callback_;
};

constexpr std::string_view cancelled_text = "The decision request was cancelled.";

// Waits until `fd` is ready for `events` or the call is dropped (false).
bool wait_ready(int fd, short events, const StopSignal& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    const int n = ::poll(fds, stop.fd() >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop is looked at before the pipe, so a call that was dropped ends even when data is
    // ready at the same moment.
    if (stop.fd() >= 0 && (fds[1].revents & POLLIN)) return false;
    // True also covers a hang-up or an error on `fd`; the read or write that follows reports which
    // it was.
    return true;
  }
}

// Writes the whole line; a child that has gone gives EPIPE, never SIGPIPE.
std::expected<void, std::string> write_all(int fd, std::string_view data, const StopSignal& stop) {
  // SIGPIPE is blocked for this thread only, and the previous mask is restored on the way out, so
  // the rest of the process keeps its own handling.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  std::expected<void, std::string> result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      result = std::unexpected(std::string("failed to write whole buffer"));
      break;
    }
    if (errno == EINTR) continue;
    // The pipe is full. Because the descriptor is nonblocking, the wait happens in poll, where a
    // stop can end it, and not inside write.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLOUT, stop)) {
        result = std::unexpected(std::string(cancelled_text));
        break;
      }
      continue;
    }
    result = std::unexpected(std::string(std::strerror(errno)));
    // The failed write left a SIGPIPE pending on this thread. It has to be taken before the mask
    // is restored, or it would be delivered then and by default end the process. The zero timeout
    // keeps this from waiting when none is pending.
    if (errno == EPIPE) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

using ExitFuture = std::shared_future<std::expected<kit::sys::ExitStatus, std::string>>;

// The child's exit, awaited by a thread of its own so that a dispatch that
// returns early still leaves no zombie behind.
std::expected<ExitFuture, std::string> reap_in_background(pid_t pid) {
  // Shared with the detached thread, which may still be waiting for the child after the caller has
  // returned and dropped its future.
  auto promise = std::make_shared<std::promise<std::expected<kit::sys::ExitStatus, std::string>>>();
  ExitFuture future = promise->get_future().share();
  try {
    std::thread([pid, promise] {
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) {
        promise->set_value(std::unexpected(std::string(std::strerror(errno))));
        return;
      }
      kit::sys::ExitStatus exit;
      if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
      promise->set_value(exit);
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return future;
}

// What the child left behind. `line` is empty when its output gave no line, which local_decision
// reports as a disconnect.
struct Exchange {
  std::optional<std::string> line;
  kit::sys::ExitStatus exit;
};

// Starts the child, writes one line, reads one line back, closes its input
// and waits for its exit.
std::expected<Exchange, RunError> exchange(const std::filesystem::path& executable, const std::string& input,
                                           std::stop_token stop_token) {
  kit::sys::SpawnOptions options;
  options.in = kit::sys::Stdio::pipe;
  options.out = kit::sys::Stdio::pipe;
  options.err = kit::sys::Stdio::null;
  auto child = kit::sys::Child::spawn({executable.string(), "evaluate"}, options);
  if (!child) return provider("Could not start brask-decision-harness.");
  // Our own ends of the pipes; the child value lets go of the process, which
  // the reaper thread owns from here on.
  Fd to_child(::fcntl(child->stdin_fd(), F_DUPFD_CLOEXEC, 3));
  // Duplicates start at descriptor 3, clear of the standard streams, and are closed on exec so
  // that other children do not inherit them.
  Fd from_child(::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 3));
  const pid_t pid = child->pid();
  child->release();
  auto exited = reap_in_background(pid);
  if (!exited) return provider(std::move(exited.error()));
  if (to_child.get() < 0 || from_child.get() < 0) return provider(std::strerror(errno));
  ::fcntl(to_child.get(), F_SETFL, ::fcntl(to_child.get(), F_GETFL) | O_NONBLOCK);

  const StopSignal stop(std::move(stop_token));
  if (auto written = write_all(to_child.get(), input, stop); !written) return provider(std::move(written.error()));

  const int out = from_child.get();
  // Tells a dropped call apart from a real read failure once the reader has handed back its error.
  bool stopped = false;
  kit::sys::BufferedInput reader([out, &stop, &stopped](std::span<char> buffer) -> kit::sys::SysResult<std::size_t> {
    for (;;) {
      if (!wait_ready(out, POLLIN, stop)) {
        stopped = true;
        return std::unexpected(kit::sys::SysError{std::string(cancelled_text), ECANCELED});
      }
      const ssize_t n = ::read(out, buffer.data(), buffer.size());
      // Zero bytes is passed on as a success, since it means end of input and not a failure.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(kit::sys::SysError{std::strerror(errno), errno});
    }
  });
  auto line = reader.read_protocol_line(max_harness_line_bytes);
  if (!line) return provider(stopped ? std::string(cancelled_text) : std::move(line.error().message));
  if (*line) {
    // Checked before the line is parsed as JSON, so bad bytes are reported as such and not as an
    // invalid event.
    if (auto bad = kit::text::describe_invalid_utf8(**line)) return provider(std::move(*bad));
  }
  to_child.reset();
  from_child.reset();

  // The wait has no limit of its own: the worker limits itself. A dropped
  // call stops waiting; the reaper still collects the child.
  while (exited->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // A future cannot be waited on together with a descriptor, so the stop is polled without
    // blocking between waits of 50 ms. A dropped call is therefore noticed within about that time.
    if (stop.fd() >= 0) {
      pollfd p{stop.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return provider(std::string(cancelled_text));
    }
  }
  auto status = exited->get();
  if (!status) return provider(std::move(status.error()));
  return Exchange{std::move(*line), *status};
}

}  // namespace

// Both the worker's input and the later check of its answers use the prepared request, from which
// single-option questions are already gone.
DispatchResult local_decision(const Value& request, const LocalBackend& backend, std::stop_token stop) {
  auto typed = kit::json::from_value<bd::DecisionRequest>(request);
  if (!typed) return provider("Invalid local decision request.");
  auto prepared = prepare_request(std::move(*typed));
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  bd::HarnessInput input{prepared->request, bd::TarnelBackend{}, std::nullopt, backend.store.configuration()};
  if (auto valid = input.validate(); !valid) return provider(std::move(valid.error().message));
  if (auto writable = input.model_store->check_writable(); !writable)
    return provider(std::move(writable.error().message));

  auto done = exchange(backend.executable, kit::json::to_text(input) + "\n", std::move(stop));
  if (!done) return std::unexpected(std::move(done.error()));
  if (!done->line) return provider("The decision harness disconnected before answering.");

  auto event = kit::json::from_text<Value>(*done->line);
  if (!event) return provider("Invalid decision harness event.");
  const Value* type = event->find("type");
  const std::string* word = type ? type->if_string() : nullptr;
  // An error event is read before the exit status is considered, so the worker's own message
  // reaches the caller even if it also exited with a failure.
  if (word && *word == "error") {
    const Value* message = event->find("message");
    if (message && message->is_string()) return provider(message->as_string());
    return provider("The decision harness failed.");
  }
  if (word && *word == "cancelled") return provider(std::string(cancelled_text));
  // A result counts only together with a successful exit; a worker that wrote one and then failed
  // is refused.
  if (!word || *word != "result" || !done->exit.success())
    return provider("The decision harness returned an unexpected event.");

  const Value* result = event->find("result");
  // A missing "result" is read as null, so it fails in the same way as one of the wrong form.
  auto response = kit::json::from_value<bd::DecisionResponse>(result ? *result : Value());
  if (!response) return provider(response.error().to_string());
  // This must come before the merge below, because the prepared request no longer contains the
  // deterministic questions and their answers would have no question to match.
  if (auto answers = response->validate_for(prepared->request); !answers)
    return provider(std::move(answers.error().message));

  // The merged IDs are listed under "deterministic_questions", the key that the Decisions record
  // reads, so that later code can tell these answers from the model's.
  kit::json::Array ids;
  for (auto& [id, answer] : prepared->deterministic) {
    ids.emplace_back(id);
    response->answers.insert_or_assign(id, std::move(answer));
  }
  Value written = kit::json::to_value(*response);
  if (!written.is_object()) return provider("Could not encode the local decision result.");
  written.as_object().insert_or_assign("deterministic_questions", Value(std::move(ids)));
  return written;
}

}  // namespace ilvo::host::delegate
