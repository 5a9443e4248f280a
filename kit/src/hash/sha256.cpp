#include "kit/hash/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/sys/library.h"

namespace kit::hash {

namespace {

// libcrypto, loaded on the first digest. Linked directly, every program
// that links kit would pay its symbol relocations at start-up, more than a
// short command spends on its own work, though most runs never hash.
struct CryptoApi {
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
};

struct LoadedCrypto {
  CryptoApi api{};
  std::string error;  // empty once loaded
};

LoadedCrypto load_crypto() {
  LoadedCrypto l;
  kit::sys::Library lib("libcrypto.so.3", "libcrypto");
  auto& a = l.api;
  lib.bind(a.md_ctx_new, "EVP_MD_CTX_new");
  lib.bind(a.md_ctx_free, "EVP_MD_CTX_free");
  lib.bind(a.digest_init, "EVP_DigestInit_ex");
  lib.bind(a.digest_update, "EVP_DigestUpdate");
  lib.bind(a.digest_final, "EVP_DigestFinal_ex");
  lib.bind(a.digest, "EVP_Digest");
  lib.bind(a.sha256, "EVP_sha256");
  l.error = lib.error();
  return l;
}

const LoadedCrypto& loaded_crypto() {
  static const LoadedCrypto loaded = load_crypto();  // thread-safe, once
  return loaded;
}

// The loaded library; a program whose libcrypto is missing cannot hash at
// all, which is reported like any other failure to set up a hasher.
const CryptoApi& crypto() {
  const LoadedCrypto& l = loaded_crypto();
  if (!l.error.empty()) throw std::runtime_error(l.error);
  return l.api;
}

}  // namespace

struct Sha256::Ctx {
  const CryptoApi& api = crypto();
  EVP_MD_CTX* md = api.md_ctx_new();
  ~Ctx() { api.md_ctx_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // Only allocation can fail here; that is treated like any failed new.
  if (!ctx_->md || ctx_->api.digest_init(ctx_->md, ctx_->api.sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
  ctx_->api.digest_update(ctx_->md, bytes.data(), bytes.size());
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  ctx_->api.digest_final(ctx_->md, out.data(), &n);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  const CryptoApi& api = crypto();
  Sha256Digest out{};
  unsigned int n = 0;
  api.digest(bytes.data(), bytes.size(), out.data(), &n, api.sha256(), nullptr);
  return out;
}

std::string hex(const Sha256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xf];
  }
  return out;
}

std::expected<Sha256Digest, std::string> sha256_file(const std::filesystem::path& path) {
  if (const auto& l = loaded_crypto(); !l.error.empty()) return std::unexpected(l.error);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return std::unexpected(std::strerror(saved));
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish();
}

}  // namespace kit::hash
