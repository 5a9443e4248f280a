// Child processes. A `Child` owns a running program with optionally piped
// standard streams and kills it when dropped, unless it was waited for or
// released. `spawn_detached` starts a program that outlives us: its own
// session, standard input from /dev/null, output discarded, no inherited
// descriptors; its early end can still be seen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kit::sys {

struct SysError {
  std::string message;  // "what failed: strerror"
  int code = 0;         // errno, when there is one
  std::string to_string() const { return message; }
};

template <class T>
using SysResult = std::expected<T, SysError>;

// Where a standard stream of the child goes.
enum class Stdio { inherit, pipe, null };

struct SpawnOptions {
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  std::map<std::string, std::string> env_set;  // added to (or replacing in) our environment
  std::vector<std::string> env_unset;
  std::optional<std::string> cwd;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  // argv[0] is looked up on PATH when it holds no slash.
  static SysResult<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Descriptors of the piped streams (-1 when not piped); the child owns them.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of `data` to the child's standard input.
  SysResult<void> write_stdin(std::string_view data);
  void close_stdin();

  SysResult<ExitStatus> wait();
  // Waits at most `timeout`; nullopt while the child still runs.
  SysResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  void kill(int signal = 9);
  // Lets the child run on after this object is gone.
  void release();

 private:
  Child() = default;
  void close_fds();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

// A program started by spawn_detached, watched for an early end. A small
// watcher process in the program's session is its parent: it reports how the
// program ended over a pipe, or leaves (and the system adopts the program)
// once this handle is dropped, so the program is never a child of ours and
// never a zombie.
class Detached {
 public:
  Detached(Detached&& other) noexcept;
  Detached& operator=(Detached&& other) noexcept;
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  ~Detached();

  // How the program ended, waiting at most `timeout` for it; nullopt while it
  // runs. Once known, the end is returned again at once. Should the watcher
  // be gone without a word, this only waits out `timeout`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

 private:
  friend SysResult<Detached> spawn_detached(const std::vector<std::string>& argv);
  explicit Detached(int fd) : fd_(fd) {}
  int fd_ = -1;  // read end of the watcher's report
  std::optional<ExitStatus> ended_;
};

// Starts `argv` detached from us. Fails when the program cannot be started
// (not found, not executable, no process to be had), with the system's error
// code; success says nothing about how it then runs.
SysResult<Detached> spawn_detached(const std::vector<std::string>& argv);

// Reads one line (without its line feed) from `fd`, waiting at most until
// `deadline` and giving up when `stop` is triggered. nullopt at end of input.
// `buffer` carries bytes read past the line to the next call.
SysResult<std::optional<std::string>> read_line(int fd, std::string& buffer,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::stop_token stop = {});

}  // namespace kit::sys
