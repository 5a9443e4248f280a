#include <bit>
#include <cstring>

#include "kit/hash/hash.h"

namespace kit::hash {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const char* p) {
  std::uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

SipHash13& SipHash13::update(std::string_view bytes) {
  State s{v0_, v1_, v2_, v3_};
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  auto pending = static_cast<unsigned>(length_ % 8);
  length_ += n;
  // Fill a partial word left by the previous piece first.
  while (pending != 0 && n != 0) {
    tail_ |= std::uint64_t{static_cast<unsigned char>(*p++)} << (8 * pending);
    --n;
    if (++pending == 8) {
      s.compress(tail_);
      tail_ = 0;
      pending = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) s.compress(load_le64(p));
  for (unsigned i = 0; i < n; ++i) tail_ |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
  return *this;
}

std::uint64_t SipHash13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  s.compress(tail_ | (length_ << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kit::hash
