// The salvage of a damaged file costs about its size, whatever its bytes
// say: a cell array naming one cell again and again, pages whose cells
// share one overflow chain, a table whose every other record is broken.
// Peak heap and processor time at a size and at four (or sixteen) times
// it, against the file's own size and a quadratic cost. Its own program,
// since it counts every allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ilvo/models/recovery/pages.h"
#include "ilvo/models/recovery/salvage.h"
#include "kit/sqlite/sqlite.h"
#include "test_support/counted_heap.h"
#include "test_support/read_file.h"
#include "test_support/thread_cpu.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t page_size = 4096;

std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}
void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}
// The length of the varint at `at`.
std::size_t varint_length(std::string_view b, std::size_t at) {
  std::size_t n = 1;
  while (n < 9 && (static_cast<unsigned char>(b[at + n - 1]) & 0x80)) ++n;
  return n;
}

class SalvageGrowth : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("ilvo-salvage-growth-" + std::to_string(::getpid()) + ".sqlite3");
    fs::remove(path_);
  }
  void TearDown() override { fs::remove(path_); }

  // A file SQLite wrote with `sql`, and its tables.
  std::pair<std::string, std::vector<PageTable>> written(const std::string& sql) {
    fs::remove(path_);
    auto db = kit::sqlite::Connection::open(path_.string());
    if (!db) throw std::runtime_error(db.error().message);
    if (auto r = db->execute_batch("PRAGMA page_size = 4096; PRAGMA secure_delete = ON;" + sql); !r)
      throw std::runtime_error(r.error().message);
    auto tables = source_tables(*db);
    if (!tables) throw std::runtime_error(tables.error().render_for_stderr());
    return {test_support::read_file(path_), std::move(*tables)};
  }

  fs::path path_;
};

struct Cost {
  double cpu = 1e300;
  std::size_t peak = 0, file = 0;
};

Cost salvage_cost(const std::string& bytes, const std::vector<PageTable>& tables) {
  Cost c;
  c.file = bytes.size();
  for (int run = 0; run < 2; ++run) {
    const std::size_t base = test_support::counted_heap::start_peak();
    const double start = test_support::thread_cpu_seconds();
    {
      auto file = PageFile::read(bytes);
      EXPECT_TRUE(file);
      if (!file) return c;
      auto salvage = salvage_pages(*file, tables, 53);
      EXPECT_TRUE(salvage);
    }
    c.cpu = std::min(c.cpu, test_support::thread_cpu_seconds() - start);
    c.peak = std::max(c.peak, test_support::counted_heap::peak() - base);
  }
  return c;
}

// One row whose value runs through an overflow chain of `chain` pages, on
// the table's only leaf (its root, page 2), whose cell keeps the least of
// its record on the page (so the page has room for a long cell array).
std::string one_long_row(std::size_t chain) {
  return "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB); INSERT INTO t VALUES (1, zeroblob(" +
         std::to_string(4284 + 4092 * chain) + "));";
}

TEST_F(SalvageGrowth, ADamagedCellArrayCostsTheFilesSize) {
  struct Case {
    const char* name;
    std::string (*sql)(std::size_t chain);
    void (*damage)(std::string&);
  } cases[] = {
      // Every pointer of the root leaf names its one cell.
      {"one cell named by every pointer", one_long_row,
       [](std::string& b) {
         const std::size_t at = page_size;  // page 2
         const std::uint32_t cell = be16(b, at + 8), count = 1500;
         ASSERT_GT(cell, 8 + 2 * count);
         put16(b, at + 3, count);
         for (std::uint32_t i = 0; i < count; ++i) put16(b, at + 8 + 2 * i, cell);
       }},
      // The one row's record header made as long as its record, every
      // value of it null: a value per byte of the file.
      {"a record of a null per byte", one_long_row,
       [](std::string& b) {
         const std::size_t cell = page_size + be16(b, page_size + 8);
         std::uint32_t total = 0;
         std::size_t at = cell;
         do total = total << 7 | (static_cast<unsigned char>(b[at]) & 0x7f);
         while (static_cast<unsigned char>(b[at++]) & 0x80);
         const std::size_t payload = at + varint_length(b, at);
         ASSERT_LT(total, 1u << 21);
         b[payload] = static_cast<char>(0x80 | total >> 14);
         b[payload + 1] = static_cast<char>(0x80 | (total >> 7 & 0x7f));
         b[payload + 2] = static_cast<char>(total & 0x7f);
         for (std::size_t k = 3; k < 16; ++k) b[payload + k] = 0;
       }},
      // The leaves of a second table overwritten with copies of the first
      // table's leaf: every copy names the same chain.
      {"copies of a leaf sharing its overflow chain",
       [](std::size_t chain) {
         return one_long_row(chain) +
                "CREATE TABLE f (v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(30 * chain) + ") INSERT INTO f SELECT zeroblob(100) FROM n;";
       },
       [](std::string& b) {
         const std::string leaf = b.substr(page_size, page_size);
         for (std::size_t at = 2 * page_size; at + page_size <= b.size(); at += page_size)
           if (b[at] == 13) b.replace(at, page_size, leaf);
       }},
      // Every leaf of a second table rewritten as cells seven bytes apart
      // that each read as a record of 2,000 bytes: each byte of the page
      // lies in some 280 records.
      {"cells overlapping each other",
       [](std::size_t chain) {
         return one_long_row(1) +
                "CREATE TABLE f (v BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(30 * chain) + ") INSERT INTO f SELECT zeroblob(100) FROM n;";
       },
       [](std::string& b) {
         // Payload 2,000 bytes, the page's own first rowid (so its parent
         // reaches it), a header of 3 bytes naming a blob of the 1,997
         // bytes left.
         constexpr std::uint32_t count = 232, first = 8 + 2 * count;
         for (std::size_t at = 2 * page_size; at + page_size <= b.size(); at += page_size) {
           if (b[at] != 13) continue;
           const std::size_t cell0 = at + be16(b, at + 8);
           const std::uint32_t rowid =
               static_cast<unsigned char>(b[cell0 + 1]) & 0x80
                   ? (static_cast<unsigned char>(b[cell0 + 1]) & 0x7f) << 7 | static_cast<unsigned char>(b[cell0 + 2])
                   : static_cast<unsigned char>(b[cell0 + 1]);
           const unsigned char cell[7] = {0x8f,
                                          0x50,
                                          static_cast<unsigned char>(0x80 | rowid >> 7),
                                          static_cast<unsigned char>(rowid & 0x7f),
                                          0x03,
                                          0x9f,
                                          0x26};
           put16(b, at + 3, count);
           put16(b, at + 5, first);
           for (std::uint32_t i = 0; i < count; ++i) put16(b, at + 8 + 2 * i, first + 7 * i);
           for (std::size_t k = first; k < page_size; ++k) b[at + k] = static_cast<char>(cell[(k - first) % 7]);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cost costs[2];
    for (int i = 0; i < 2; ++i) {
      auto [bytes, tables] = written(c.sql(i == 0 ? 63 : 255));
      c.damage(bytes);
      costs[i] = salvage_cost(bytes, tables);
    }
    for (int i = 0; i < 2; ++i)
      RecordProperty(std::string(c.name) + (i ? " large" : " small"),
                     std::to_string(costs[i].cpu) + " s, " + std::to_string(costs[i].peak) + " bytes");
    for (const auto& cost : costs)
      EXPECT_LE(cost.peak, 4 * cost.file + (1 << 20)) << "peak heap " << cost.peak << " for a file of " << cost.file;
    // Work per byte about the same at four times the size (a square: 16x).
    EXPECT_LE(costs[1].cpu, 8.0 * std::max(costs[0].cpu, 1e-4)) << costs[0].cpu << " s, then " << costs[1].cpu;
  }
}

TEST_F(SalvageGrowth, EveryOtherBrokenRecordCostsItsShare) {
  Cost costs[2];
  const int rows[2] = {5000, 80000};
  for (int i = 0; i < 2; ++i) {
    auto [bytes, tables] = written(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows[i]) + ") INSERT INTO t SELECT i, printf('row %08d', i) FROM n;");
    // Every other cell of every leaf: a record header longer than its record.
    std::size_t broken = 0;
    for (std::size_t at = page_size; at + page_size <= bytes.size(); at += page_size) {
      if (bytes[at] != 13) continue;
      for (std::uint32_t k = 0; k < be16(bytes, at + 3); k += 2) {
        const std::size_t cell = at + be16(bytes, at + 8 + 2 * k);
        const std::size_t header = cell + varint_length(bytes, cell) + varint_length(bytes, cell + 1);
        bytes[header] = 0x7f;
        ++broken;
      }
    }
    ASSERT_GT(broken, static_cast<std::size_t>(rows[i] / 3));
    costs[i] = salvage_cost(bytes, tables);
  }
  for (int i = 0; i < 2; ++i)
    RecordProperty(i ? "large" : "small",
                   std::to_string(costs[i].cpu) + " s, " + std::to_string(costs[i].peak) + " bytes");
  // Sixteen times the rows: about 16x the work where the caches hold, up
  // to some 40x where they no longer do on a loaded machine, 256x for a
  // square.
  EXPECT_LE(costs[1].cpu, 48.0 * std::max(costs[0].cpu, 1e-4)) << costs[0].cpu << " s, then " << costs[1].cpu;
  // The rows found are held once each: the heap grows with them.
  EXPECT_LE(static_cast<double>(costs[1].peak), 20.0 * static_cast<double>(costs[0].peak))
      << "peak heap " << costs[0].peak << " then " << costs[1].peak;
}

}  // namespace
}  // namespace ilvo::models::recovery

int main(int argc, char** argv) {
  // A cost of the file's size times its cells would take gigabytes.
  test_support::counted_heap::keep_heap(std::size_t{2} << 30);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
