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

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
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

SysResult<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(SysError{"Could not start a process: no program given", EINVAL});
  // Everything the child side needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  Pipe report;  // the grandchild writes errno here when exec fails
  if (!report.open()) return std::unexpected(errno_error("Could not create a pipe"));

  const pid_t mid = ::fork();
  if (mid < 0) {
    const int e = errno;
    report.close_all();
    return std::unexpected(errno_error("Could not start " + argv[0], e));
  }
  if (mid == 0) {
    ::setsid();
    // A second fork: the program is adopted by init, so nobody must reap it.
    const pid_t p = ::fork();
    if (p != 0) ::_exit(p < 0 ? 1 : 0);
    ::signal(SIGPIPE, SIG_DFL);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    ::close(report.r);
    // No descriptor of ours leaks into the program except the report pipe,
    // which closes itself on exec.
    if (report.w > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report.w - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report.w + 1), ~0u, 0u);
    ::execvp(args[0], args.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report.w, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report.w);
  report.w = -1;
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report.r, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  report.close_all();
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return std::unexpected(errno_error("Could not start " + argv[0], child_errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(SysError{"Could not start " + argv[0] + ": fork failed", 0});
  return {};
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
