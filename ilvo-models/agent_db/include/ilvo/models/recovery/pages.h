// SQLite's documented file format read straight from a file's bytes: the
// reader of what SQLite itself no longer reaches (a damaged page on the path
// to a table's rows, a first page or header it refuses). It reads damaged
// bytes by definition, so every offset, length and page number is checked
// before use and every chain of pages is bounded and visited once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ilvo/models/workspace/row_check.h"

namespace ilvo::models::recovery {

// One cell of a table leaf page: its rowid and its record's values in
// column order (an INTEGER PRIMARY KEY column holds null, as stored). Text
// that is not UTF-8 is a blob.
struct PageRecord {
  std::int64_t rowid = 0;
  std::vector<workspace::StoredValue> values;
  friend bool operator==(const PageRecord&, const PageRecord&) = default;
};

// No bound on the values of a record read.
inline constexpr std::size_t unbounded_record = static_cast<std::size_t>(-1);

// A b-tree page as its header describes it.
struct TreePage {
  enum class Kind : std::uint8_t { index_interior = 2, table_interior = 5, index_leaf = 10, table_leaf = 13 };
  Kind kind = Kind::table_leaf;
  std::uint32_t right_child = 0;  // interior pages
  // Offsets in the page of the cells whose pointer lies inside it, each once
  // (pointers that name one cell twice give it once), none of whose bytes
  // lies in a cell that starts before it.
  std::vector<std::uint32_t> cells;
  bool whole = true;  // false when some cell pointer lay outside the page or inside another cell
};

class PageFile {
 public:
  // The pages of a file's bytes. The page size is the header's when pages
  // read by it; otherwise (a damaged header) the valid size by which most
  // pages read as b-tree pages. Nothing when no size gives one such page.
  static std::optional<PageFile> read(std::string bytes);

  std::uint32_t page_size() const { return page_size_; }
  std::uint32_t usable_size() const { return usable_; }
  // Whole pages of the file (a cut file has fewer than its header says).
  std::uint32_t page_count() const { return count_; }
  // The pages the header says the file has, when it says so and can be
  // trusted; else page_count(). Past page_count() lie the pages a cut lost.
  std::uint32_t declared_page_count() const { return declared_; }
  // The header's user_version, when the file starts with SQLite's header.
  std::optional<std::int64_t> user_version() const;

  // The usable bytes of page `number` (from 1); empty past the file.
  std::string_view page_bytes(std::uint32_t number) const { return page(number); }
  // Page `number` (from 1) as a b-tree page; nothing for any other page.
  std::optional<TreePage> tree_page(std::uint32_t number) const;
  // The left child and key of an interior table cell.
  std::optional<std::pair<std::uint32_t, std::int64_t>> interior_cell(std::uint32_t number, std::uint32_t offset) const;
  // The rowid of a table leaf cell, read from its start alone.
  std::optional<std::int64_t> leaf_rowid(std::uint32_t number, std::uint32_t offset) const;
  // A table leaf cell's record; nothing when the cell, its record or its
  // overflow chain does not read. The chain's pages go to `overflow`. An
  // overflow page belongs to one cell: a chain that reaches a page another
  // cell's chain took does not read, so however the cells of a damaged
  // file point, each overflow page is read for one cell only. A record of
  // more than `widest` values (wider than any table it may be a row of)
  // does not read either.
  std::optional<PageRecord> leaf_cell(std::uint32_t number, std::uint32_t offset,
                                      std::vector<std::uint32_t>* overflow = nullptr,
                                      std::size_t widest = unbounded_record) const;
  // The pages the freelist names (trunks and leaves), as far as it reads.
  // `sound` tells whether it read whole: its chain of trunks ends, every
  // trunk's count fits its page, no page is named twice, and the pages
  // named add up to the header's count of free pages. A freelist that does
  // not read whole may leave free pages, with the rows once deleted from
  // them, unnamed.
  std::set<std::uint32_t> freelist(bool* sound = nullptr) const;
  // The leaves of page `number` read as a freelist trunk that names some
  // page: nothing unless its next trunk and every leaf it names lie inside
  // the file, their count within its room, and it is not all zeros.
  std::optional<std::vector<std::uint32_t>> trunk_leaves(std::uint32_t number) const;

 private:
  PageFile(std::string bytes, std::uint32_t page_size, std::uint32_t reserved);
  std::string_view page(std::uint32_t number) const;
  // Where the bytes of a cell of a page of `kind` at `at` end, its overflow
  // pointer included, as its header says; past the page when they do not
  // read.
  std::uint64_t cell_end(std::string_view page, TreePage::Kind kind, std::uint32_t at) const;

  std::string bytes_;
  std::uint32_t page_size_ = 0, usable_ = 0, count_ = 0, declared_ = 0;
  // Per page, the cell whose overflow chain took it (page << 16 | offset,
  // plus one; 0: none).
  mutable std::vector<std::uint64_t> overflow_owner_;
};

// A table b-tree walked from its root, as far as its pages read.
struct TableTree {
  // Rows whose rowid lies in (lo, hi] sat below a page that did not read
  // (their pages may still be in the file, reached by no path), or, with
  // `cells`, on a page that read but whose cells there did not (no other
  // page holds them); none is unbounded.
  struct Gap {
    std::optional<std::int64_t> lo, hi;
    bool cells = false;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  std::vector<PageRecord> records;  // in key order
  std::set<std::uint32_t> pages;    // every page of the tree reached, overflow pages included
  std::set<std::uint32_t> failed;   // pages the walk reached that did not read as its own
  // The first and last rowid of each leaf reached that holds rows.
  std::vector<std::pair<std::int64_t, std::int64_t>> leaves;
  std::vector<Gap> gaps;
  std::optional<std::int64_t> highest;  // the largest rowid or interior key seen
};

// Its records of more than `widest` values are cells that did not read.
TableTree walk_table(const PageFile& file, std::uint32_t root, std::size_t widest = unbounded_record);

// An index b-tree walked from its root, as far as its pages read: the
// values of each entry whose record lies on its page (the last value is the
// rowid of the row it indexes; an entry that overflows its page is left
// out), and the pages reached or met unread.
struct IndexTree {
  std::vector<std::vector<workspace::StoredValue>> entries;
  std::set<std::uint32_t> pages, failed;
  bool whole = true;  // every cell of every page reached read (none left out)
};
IndexTree walk_index(const PageFile& file, std::uint32_t root);

// The records of a table leaf page and whether every cell read.
std::pair<std::vector<PageRecord>, bool> leaf_records(const PageFile& file, std::uint32_t number,
                                                      std::set<std::uint32_t>* overflow = nullptr,
                                                      std::size_t widest = unbounded_record);

// The file's bytes as SQLite reads them with its write-ahead log `wal`: the
// last committed frame of each page in place of the file's page, the file
// cut or grown to the size the last commit gave it. Frames read as SQLite
// reads them: from the start, while each one's salts and running checksum
// hold, and only up to the last commit among those. A log that does not
// read as one, or commits nothing, leaves `bytes` as they are.
std::string apply_write_ahead_log(std::string bytes, std::string_view wal);

}  // namespace ilvo::models::recovery
