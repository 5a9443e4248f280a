// Version-4 generation from OpenSSL's generator, in an object file of its
// own: programs that only read and write UUIDs do not load libcrypto.
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kit/uuid/uuid.h"

namespace kit::uuid {

namespace {

void openssl_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  // OpenSSL seeds itself from the kernel; should it ever refuse, ask the
  // kernel directly rather than hand out a predictable identifier.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: no random bytes for a UUID\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Uuid new_v4() {
  Uuid::Bytes bytes{};
  openssl_random(bytes);
  return v4_from_bytes(bytes);
}

}  // namespace kit::uuid
