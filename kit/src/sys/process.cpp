#include "kit/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace kit::sys {

namespace {

SysError errno_error(std::string_view what, int code = errno) {
  return SysError{std::string(what) + ": " + std::strerror(code), code};
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

bool above_stdio(int& fd) {
  if (fd > 2) return true;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  fd = moved;
  return moved >= 0;
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    // Clear of the standard streams (free when we run without them), which
    // children replace.
    return above_stdio(r) && above_stdio(w);
  }
  void close_all() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

}  // namespace

SysResult<Child> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
  if (argv.empty()) return std::unexpected(SysError{"Could not start a process: no program given", EINVAL});
  Pipe in, out, err;
  auto fail = [&](std::string_view what, int code) {
    in.close_all();
    out.close_all();
    err.close_all();
    return std::unexpected(errno_error(what, code));
  };
  if ((o.in == Stdio::pipe && !in.open()) || (o.out == Stdio::pipe && !out.open()) ||
      (o.err == Stdio::pipe && !err.open()))
    return fail("Could not create a pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto route = [&](Stdio mode, const Pipe& p, int target, bool child_reads) {
    if (mode == Stdio::pipe) posix_spawn_file_actions_adddup2(&fa, child_reads ? p.r : p.w, target);
    if (mode == Stdio::null)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
  };
  route(o.in, in, 0, true);
  route(o.out, out, 1, false);
  route(o.err, err, 2, false);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());

  // The environment: ours, with the requested changes.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    const bool dropped = o.env_set.contains(std::string(name)) ||
                         std::find(o.env_unset.begin(), o.env_unset.end(), name) != o.env_unset.end();
    if (!dropped) env.emplace_back(kv);
  }
  for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever we ignore.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("Could not start " + argv[0], rc);

  Child c;
  c.pid_ = pid;
  if (o.in == Stdio::pipe) {
    ::close(in.r);
    c.in_ = in.w;
  }
  if (o.out == Stdio::pipe) {
    ::close(out.w);
    c.out_ = out.r;
  }
  if (o.err == Stdio::pipe) {
    ::close(err.w);
    c.err_ = err.r;
  }
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(o.reaped_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fds();
}

void Child::close_fds() {
  for (int* fd : {&in_, &out_, &err_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

SysResult<void> Child::write_stdin(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("Could not write to the child process"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

SysResult<ExitStatus> Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno_error("Could not wait for the child process"));
  reaped_ = true;
  return decode(status);
}

SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return std::optional<ExitStatus>(decode(status));
    }
    if (r < 0 && errno != EINTR) return std::unexpected(errno_error("Could not wait for the child process"));
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
    ::usleep(2000);
  }
}

void Child::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void Child::release() {
  reaped_ = true;  // nothing left for us to reap or kill
  close_fds();
}

namespace {

// Closes every descriptor from 3 up except `a` and `b` (both 3 or more).
// Async-signal-safe.
void close_all_but(int a, int b) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  if (lo > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(lo - 1), 0u);
  if (hi > lo + 1) ::syscall(SYS_close_range, static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0u, 0u);
}

[[noreturn]] void report_errno_and_exit(int fd, int code = errno) {
  [[maybe_unused]] auto n = ::write(fd, &code, sizeof code);
  ::_exit(127);
}

// The watcher's life: wait for the program and report its wait status, or
// leave as soon as nobody reads the report any more (the system then adopts
// the program). Async-signal-safe, since the watcher never execs.
[[noreturn]] void watch(pid_t program, int report) {
  // A pidfd wakes us when the program ends; without one, look now and then.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0u));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(program, &status, WNOHANG);
    if (r == program) {
      [[maybe_unused]] auto n = ::write(report, &status, sizeof status);
      ::_exit(0);
    }
    if (r < 0 && errno != EINTR) ::_exit(0);
    // The write end reports POLLERR once the read end is closed.
    pollfd fds[2] = {{report, 0, 0}, {pidfd, POLLIN, 0}};
    ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 50);
    if (fds[0].revents & (POLLERR | POLLHUP)) ::_exit(0);
  }
}

}  // namespace

Detached::Detached(Detached&& other) noexcept : fd_(std::exchange(other.fd_, -1)), ended_(std::move(other.ended_)) {}

Detached& Detached::operator=(Detached&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

Detached::~Detached() {
  if (fd_ >= 0) ::close(fd_);  // the watcher leaves; the program runs on
}

std::optional<ExitStatus> Detached::wait_for(std::chrono::milliseconds timeout) {
  if (ended_) return ended_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return std::nullopt;
    int status = 0;
    ssize_t n = -1;
    if (r > 0) {
      while ((n = ::read(fd_, &status, sizeof status)) < 0 && errno == EINTR) {
      }
    }
    ::close(fd_);
    fd_ = -1;
    if (n == static_cast<ssize_t>(sizeof status)) {
      ended_ = decode(status);
      return ended_;
    }
  }
  std::this_thread::sleep_until(until);
  return std::nullopt;
}

SysResult<Detached> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(SysError{"Could not start a process: no program given", EINVAL});
  // Everything the other side needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  // `started` carries an errno value when the program could not be started;
  // `ended` carries its wait status from the watcher.
  Pipe started, ended;
  if (!started.open() || !ended.open()) {
    const int e = errno;
    started.close_all();
    ended.close_all();
    return std::unexpected(errno_error("Could not create a pipe", e));
  }

  const pid_t starter = ::fork();
  if (starter < 0) {
    const int e = errno;
    started.close_all();
    ended.close_all();
    return std::unexpected(errno_error("Could not start " + argv[0], e));
  }
  if (starter == 0) {
    // A new session, with none of our streams or descriptors, then the
    // watcher, then gone: the watcher and the program belong to init, not
    // to us, and outlive us.
    ::setsid();
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    close_all_but(started.w, ended.w);
    const pid_t watcher = ::fork();
    if (watcher < 0) report_errno_and_exit(started.w);
    if (watcher > 0) ::_exit(0);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);  // a report nobody reads any more
    const pid_t program = ::fork();
    if (program < 0) report_errno_and_exit(started.w);
    if (program == 0) {
      // The program starts with every signal at its default and none blocked,
      // whatever our threads had set.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::close(ended.w);
      ::execvp(args[0], args.data());  // `started` closes itself on success
      report_errno_and_exit(started.w);
    }
    ::close(started.w);
    watch(program, ended.w);
  }

  ::close(started.w);
  started.w = -1;
  ::close(ended.w);
  ended.w = -1;
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  // The end of `started` comes once the program has been executed (or could
  // not be) and the starter and the watcher have let go of it.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(started.r, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  started.close_all();
  const bool reported = n == static_cast<ssize_t>(sizeof child_errno);
  if (reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ended.close_all();
    // Only a signal ends the starter without a word: it lost its child.
    return std::unexpected(errno_error("Could not start " + argv[0], reported ? child_errno : ECHILD));
  }
  Detached program(std::exchange(ended.r, -1));
  return program;
}

SysResult<std::optional<std::string>> read_line(int fd, std::string& buffer,
                                                std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  for (;;) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(SysError{"Timed out waiting for a line", ETIMEDOUT});
    if (stop.stop_requested()) return std::unexpected(SysError{"Stopped while waiting for a line", ECANCELED});
    // Short slices so that a stop request is seen promptly.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20)));
    if (r < 0 && errno != EINTR) return std::unexpected(errno_error("Could not wait for input"));
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_error("Could not read"));
    }
    if (n == 0) {
      if (buffer.empty()) return std::optional<std::string>();
      std::string line;
      line.swap(buffer);
      return std::optional<std::string>(std::move(line));
    }
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kit::sys
