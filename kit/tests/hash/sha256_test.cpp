#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kit/hash/sha256.h"

bool libcrypto_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), {});
  return all.find("libcrypto") != std::string::npos;
}

// Each test runs in a process of its own under CTest: this one sees a
// process that has hashed nothing yet, so start-up never mapped libcrypto.
TEST(Sha256, LibcryptoLoadsOnTheFirstDigest) {
  EXPECT_FALSE(libcrypto_mapped());
  EXPECT_EQ(kit::hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(libcrypto_mapped());
}

// Published vectors, and a file read in pieces gives the digest of its bytes
// taken whole (the file spans several 1 MiB reads and ends mid-piece).
TEST(Sha256, VectorsAndFilesReadInPieces) {
  EXPECT_EQ(kit::hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kit::hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  kit::hash::Sha256 pieces;
  pieces.update("a").update("").update("bc");
  EXPECT_EQ(kit::hash::hex(pieces.finish()), kit::hash::sha256_hex("abc"));

  std::string bytes;
  for (std::size_t i = 0; bytes.size() < (3U << 20) + 5; ++i) bytes += std::to_string(i * 2654435761U);
  std::string path = (std::filesystem::temp_directory_path() / "sha256-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << bytes;
  const auto digest = kit::hash::sha256_file(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, kit::hash::sha256(bytes));
  EXPECT_EQ(kit::hash::sha256_file(path).error(), "No such file or directory");
}
