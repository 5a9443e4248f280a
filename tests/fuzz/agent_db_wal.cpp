// The agent database recovery's reader of a write-ahead log: the input is a
// database file's bytes and a log's, the log optionally signed here (magic,
// salts and running checksums made valid) so that frames of any page
// number, commit size and order are read. Property: without a commit the
// file comes back as it was; with one, the result is whole pages no larger
// than the file and the log's frames together, reading the log onto it
// again changes nothing, and the page reader reads it within its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "ilvo/models/recovery/pages.h"

namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

void checksum(const std::string& b, std::size_t at, std::size_t n, bool big, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = at; i + 8 <= at + n; i += 8) {
    std::uint32_t x = get32(b, i), y = get32(b, i + 4);
    if (!big) {
      x = __builtin_bswap32(x);
      y = __builtin_bswap32(y);
    }
    s0 += x + s1;
    s1 += y + s0;
  }
}

// Makes `wal` a log SQLite would read: every frame signed in order.
void sign(std::string& wal, bool big) {
  put32(wal, 0, big ? 0x377f0683u : 0x377f0682u);
  put32(wal, 4, 3007000);
  const std::uint32_t page_size = 512u << (static_cast<unsigned char>(wal[8]) % 8);
  put32(wal, 8, page_size);
  std::uint32_t s0 = 0, s1 = 0;
  checksum(wal, 0, 24, big, s0, s1);
  put32(wal, 24, s0);
  put32(wal, 28, s1);
  for (std::size_t at = 32; at + 24 + page_size <= wal.size(); at += 24 + page_size) {
    std::memcpy(&wal[at + 8], &wal[16], 8);
    checksum(wal, at, 8, big, s0, s1);
    checksum(wal, at + 24, page_size, big, s0, s1);
    put32(wal, at + 16, s0);
    put32(wal, at + 20, s1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const unsigned flags = data[0];
  const std::size_t split = std::min<std::size_t>(size - 5, data[1] | data[2] << 8 | data[3] << 16);
  const std::string file(reinterpret_cast<const char*>(data) + 5, split);
  std::string wal(reinterpret_cast<const char*>(data) + 5 + split, size - 5 - split);
  if ((flags & 1) && wal.size() >= 32) sign(wal, flags & 2);

  const std::string applied = ilvo::models::recovery::apply_write_ahead_log(file, wal);
  if (applied != file) {
    const std::uint32_t used = get32(wal, 8);
    FUZZ_CHECK(used >= 512 && used <= 65536 && applied.size() % used == 0, wal);
    const std::size_t frames = (wal.size() - 32) / (24 + used);
    FUZZ_CHECK(applied.size() <= (file.size() + used - 1) / used * used + frames * used, wal);
  }
  FUZZ_CHECK(ilvo::models::recovery::apply_write_ahead_log(applied, wal) == applied, wal);
  if (auto pages = ilvo::models::recovery::PageFile::read(applied))
    FUZZ_CHECK(static_cast<std::uint64_t>(pages->page_count()) * pages->page_size() <= applied.size(), wal);
  return 0;
}
