// Non-cryptographic hashes whose values leave the process (cache keys, text
// fingerprints): FNV-1a 64 and SipHash-1-3. Both are fixed functions of the
// bytes, so equal inputs give equal values in every process and on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kit::hash {

inline constexpr std::uint64_t fnv1a64_offset_basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv1a64_prime = 0x100000001b3ULL;

// Continues an FNV-1a 64 hash from `state` over `bytes`: fnv1a64(a + b) ==
// fnv1a64(b, fnv1a64(a)).
constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state = fnv1a64_offset_basis) {
  for (const char c : bytes) {
    state ^= static_cast<unsigned char>(c);
    state *= fnv1a64_prime;
  }
  return state;
}

// SipHash-1-3 (one compression round, three finalisation rounds) with a
// 128-bit key given as two little-endian 64-bit halves, fed in pieces.
// With both keys zero it is the bytes hash of CPython 3.11 under
// PYTHONHASHSEED=0, read as unsigned.
class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  SipHash13& update(std::string_view bytes);
  // The hash of everything given so far; the hasher is left unchanged.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::uint64_t length_ = 0;
};

inline std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return SipHash13(k0, k1).update(bytes).finish();
}

}  // namespace kit::hash
