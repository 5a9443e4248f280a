#include "kit/hash/sha256.h"

#include <gtest/gtest.h>

#include <string>

using kit::hash::Sha256;
using kit::hash::sha256_hex;

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PiecesGiveTheWholeDigestAndFinishStartsAfresh) {
  // One million 'a' fed in uneven pieces (a published vector).
  Sha256 h;
  std::size_t fed = 0;
  for (std::size_t piece = 1; fed < 1'000'000; piece = piece * 3 + 1) {
    const std::size_t n = std::min(piece % 65'537, 1'000'000 - fed);
    h.update(std::string(n, 'a'));
    fed += n;
  }
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(h.update("abc").finish_hex(), sha256_hex("abc"));
}
