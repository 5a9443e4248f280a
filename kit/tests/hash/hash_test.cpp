#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/hash/hash.h"
#include "test_support/run_process.h"

using kit::hash::fnv1a64;
using kit::hash::siphash13;
using kit::hash::SipHash13;

// Published FNV-1a 64 test vectors.
TEST(Fnv1a64, PublishedVectors) {
  const struct {
    std::string_view text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"b", 0xaf63df4c8601f1a5ULL},
      {"foo", 0xdcb27518fed9d577ULL},
      {"foobar", 0x85944171f73967e8ULL},
      {{"\0", 1}, 0xaf63bd4c8601b7dfULL},
      {"chongo was here!\n", 0x46810940eff5f915ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a64(c.text), c.hash) << c.text;
  static_assert(fnv1a64("foobar") == fnv1a64("bar", fnv1a64("foo")));
}

namespace {

std::vector<std::string> sip_inputs() {
  // Every tail length on both sides of one and two whole words, non-ASCII
  // text, a 0xFF terminator as fingerprints use, and a long text.
  std::vector<std::string> in;
  std::string ramp;
  for (int n = 1; n <= 17; ++n) {
    ramp.push_back(static_cast<char>(n * 37));
    in.push_back(ramp);
  }
  in.push_back("Grüße, мир\xff");
  in.push_back(std::string(1000, 'x') + "tail");
  return in;
}

std::string hex(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

}  // namespace

// CPython 3.11 hashes bytes with SipHash-1-3 under the key of PYTHONHASHSEED;
// seed 0 is the all-zero key. Its value is signed; ours is the same 64 bits.
TEST(HashPython, SipHash13WithZeroKeysMatchesPythonBytesHash) {
  const auto inputs = sip_inputs();
  std::string lines;
  for (const auto& s : inputs) lines += hex(s) + "\n";
  const auto r = test_support::run_process(
      {"/usr/bin/python3", "-c",
       "import sys\nfor line in sys.stdin.read().split(): print(hash(bytes.fromhex(line)) & (2**64 - 1))"},
      {.input = lines, .env = {{"PYTHONHASHSEED", "0"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const auto& s : inputs) expected += std::to_string(siphash13(s)) + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(SipHash13, PiecesGiveTheWholeHashAndKeysMatter) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const std::uint64_t whole = siphash13(text, 1, 2);
  for (std::size_t a = 0; a <= text.size(); a += 3)
    for (std::size_t b = a; b <= text.size(); b += 5) {
      SipHash13 h(1, 2);
      h.update(text.substr(0, a)).update(text.substr(a, b - a)).update(text.substr(b));
      ASSERT_EQ(h.finish(), whole) << a << " " << b;
    }
  EXPECT_NE(siphash13(text), whole);
  EXPECT_NE(siphash13(text, 2, 1), whole);
  EXPECT_NE(siphash13(""), siphash13(std::string_view("\0", 1)));
}
