// Runs a program as on a file system without hard links (FAT, some network
// file systems): link and linkat fail with EPERM, and an unnamed file
// (O_TMPFILE) cannot be made, EOPNOTSUPP. A seccomp filter does it, so the
// program itself is the shipped one, unchanged.
//
//   no_hard_links PROGRAM [ARGS...]
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define NO_HARD_LINKS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NO_HARD_LINKS_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

namespace {

// The bit that tells O_TMPFILE from O_DIRECTORY.
constexpr unsigned tmpfile_bit = 020000000;

constexpr sock_filter load(std::size_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
}
constexpr sock_filter ret(unsigned value) { return BPF_STMT(BPF_RET | BPF_K, value); }
// Skips the next instruction unless the accumulator equals `value`.
constexpr sock_filter if_equal(unsigned value) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_hard_links PROGRAM [ARGS...]\n");
    return 2;
  }
  constexpr std::size_t low_flags_of_openat = offsetof(seccomp_data, args[2]);  // little-endian low word
  const sock_filter filter[] = {
      load(offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NO_HARD_LINKS_ARCH, 1, 0),
      ret(SECCOMP_RET_KILL_PROCESS),
      load(offsetof(seccomp_data, nr)),
#ifdef __NR_link
      if_equal(__NR_link),
      ret(SECCOMP_RET_ERRNO | EPERM),
#endif
      if_equal(__NR_linkat),
      ret(SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      load(low_flags_of_openat),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
      ret(SECCOMP_RET_ERRNO | EOPNOTSUPP),
      ret(SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), const_cast<sock_filter*>(filter)};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "no_hard_links: seccomp: %s\n", std::strerror(errno));
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "no_hard_links: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
