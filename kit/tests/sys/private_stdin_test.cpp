// PrivateStdin owns descriptor 0, so every case runs in a forked child whose
// standard input the case sets up; the child reports what it saw on a pipe.
#include "kit/sys/private_stdin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

using kit::sys::PrivateStdin;
using namespace std::chrono_literals;

namespace {

void put(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(99);
}

// One report per read: the bytes, "<end>" or "<error N>".
std::string describe_read(PrivateStdin& in, std::stop_token stop = {}) {
  char buffer[64];
  auto n = in.read(buffer, stop);
  if (!n) return "<error " + std::to_string(n.error().code) + ">";
  if (*n == 0) return "<end>";
  return std::string(buffer, *n);
}

bool is_dev_null(int fd) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

struct Child {
  pid_t pid = -1;
  int report = -1;  // read end of the child's reports, one per line
  std::string buffered;

  std::string next() {
    for (;;) {
      const auto nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      char b[256];
      const ssize_t n = ::read(report, b, sizeof b);
      if (n <= 0) return "<child gone>";
      buffered.append(b, static_cast<std::size_t>(n));
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Forks; the child puts `stdin_fd` (or nothing, -1: descriptor 0 closed) on
// descriptor 0 and runs `body`, which writes report lines to its argument.
Child fork_with_stdin(int stdin_fd, const std::function<void(int)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(fds[0]);
    if (stdin_fd >= 0)
      ::dup2(stdin_fd, STDIN_FILENO);
    else
      ::close(STDIN_FILENO);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  c.report = fds[0];
  return c;
}

}  // namespace

TEST(SysPrivateStdin, PipeInPiecesThenEndAndNoBlockingFlagLeaks) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  auto child = fork_with_stdin(in[0], [&](int out) {
    ::close(in[1]);
    auto reader = PrivateStdin::create();
    if (!reader) return put(out, "create failed\n");
    for (int i = 0; i < 3; ++i) put(out, describe_read(*reader) + "\n");
    put(out, std::string((::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) ? "nonblocking" : "blocking") + "\n");
    reader = std::unexpected(kit::sys::SysError{});  // drop the reader
    put(out, std::string(is_dev_null(STDIN_FILENO) ? "dev/null" : "other") + "\n");
  });
  ::close(in[0]);
  // Each piece is written only after the previous one was reported, so each
  // read returns exactly one piece.
  put(in[1], "first");
  EXPECT_EQ(child.next(), "first");
  put(in[1], "second\n");
  EXPECT_EQ(child.next(), "second");
  EXPECT_EQ(child.next(), "");  // the line feed of "second\n" lands on the report's own line
  ::close(in[1]);
  EXPECT_EQ(child.next(), "<end>");
  EXPECT_EQ(child.next(), "blocking");
  EXPECT_EQ(child.next(), "dev/null");
  EXPECT_EQ(child.wait(), 0);
}

TEST(SysPrivateStdin, ReadsFilesDevNullAndInputAlreadyAtEnd) {
  char path[] = "/tmp/kit-stdin-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  put(file, "{\"request\":1}");
  ::lseek(file, 0, SEEK_SET);
  const int null = ::open("/dev/null", O_RDONLY);
  int empty[2];
  ASSERT_EQ(::pipe(empty), 0);
  ::close(empty[1]);

  const struct {
    const char* name;
    int fd;
    std::string want;
  } cases[] = {
      {"regular file", file, "{\"request\":1}|<end>|"},
      {"/dev/null", null, "<end>|"},
      {"pipe already at its end", empty[0], "<end>|"},
  };
  for (const auto& c : cases) {
    auto child = fork_with_stdin(c.fd, [](int out) {
      auto reader = PrivateStdin::create();
      if (!reader) return put(out, "create failed\n");
      std::string all;
      for (std::string r; r != "<end>" && all.size() < 100;) {
        r = describe_read(*reader);
        all += r + "|";
      }
      put(out, all + "\n");
    });
    EXPECT_EQ(child.next(), c.want) << c.name;
    EXPECT_EQ(child.wait(), 0) << c.name;
  }
  ::close(file);
  ::unlink(path);
  ::close(null);
  ::close(empty[0]);
}

TEST(SysPrivateStdin, FailedCreateLeavesDevNullOnDescriptorZero) {
  auto child = fork_with_stdin(-1, [](int out) {
    auto reader = PrivateStdin::create();
    put(out, std::string(reader ? "created" : "failed " + std::to_string(reader.error().code)) + "\n");
    // The next file opened must not become standard input.
    const int fd = ::open("/dev/null", O_RDONLY);
    put(out, std::string(is_dev_null(STDIN_FILENO) && fd != STDIN_FILENO ? "dev/null" : "other") + "\n");
  });
  EXPECT_EQ(child.next(), "failed " + std::to_string(EBADF));
  EXPECT_EQ(child.next(), "dev/null");
  EXPECT_EQ(child.wait(), 0);
}

TEST(SysPrivateStdin, StopRequestEndsTheWait) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  auto child = fork_with_stdin(in[0], [&](int out) {
    ::close(in[1]);
    auto reader = PrivateStdin::create();
    if (!reader) return put(out, "create failed\n");
    std::stop_source source;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      source.request_stop();
    });
    put(out, describe_read(*reader, source.get_token()) + "\n");
    stopper.join();
    // A later read with a fresh token waits for input again, then reads it.
    std::stop_source fresh;
    put(out, describe_read(*reader, fresh.get_token()) + "\n");
  });
  ::close(in[0]);
  EXPECT_EQ(child.next(), "<error " + std::to_string(ECANCELED) + ">");
  put(in[1], "later");
  EXPECT_EQ(child.next(), "later");
  EXPECT_EQ(child.wait(), 0);
  ::close(in[1]);
}
