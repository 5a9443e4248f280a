// SHA-256 (OpenSSL's libcrypto underneath, loaded on the first digest), fed
// in pieces or over a whole file, with the lower-case hexadecimal text that
// pinned digests are written in. A hasher throws std::runtime_error when
// libcrypto cannot be loaded; sha256_file reports it as its error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kit::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Sha256& update(std::string_view bytes);
  // The digest of everything given so far; the hasher is spent afterwards.
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string hex(const Sha256Digest& digest);
inline std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

// The digest of a file's bytes, read in large pieces; the error is the
// operating system's text.
std::expected<Sha256Digest, std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kit::hash
