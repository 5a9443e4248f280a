// Version-4 generation from the kernel's generator, in an object file of
// its own (programs that only read and write UUIDs never reach it).
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kit/uuid/uuid.h"

namespace kit::uuid {

namespace {

void kernel_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Never hand out a predictable identifier.
      std::fputs("fatal: no random bytes for a UUID\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Uuid new_v4() {
  Uuid::Bytes bytes{};
  kernel_random(bytes);
  return v4_from_bytes(bytes);
}

}  // namespace kit::uuid
