/*
 * Reads tables and indexes straight from the bytes of an SQLite database, without opening it
 * through SQLite, so that rows can still be gathered from a damaged file. A write-ahead log has to
 * be merged by `apply_write_ahead_log` first, since `PageFile::read` takes the bytes over, settles
 * the page size and works on nothing else afterwards. `walk_table` and `walk_index` then descend
 * from a root page, using `tree_page` to list the cells of a page and the cell readers to decode
 * them. Damage does not stop a walk: it is noted as gaps, failed pages or a cleared `whole`.
 * Reading leaf cells records which cell owns an overflow page, even through a const `PageFile`, so
 * results can depend on the order of reads and one object must not be read by two threads at once.
 */
#include "ilvo/models/recovery/pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "kit/text/utf8.h"

namespace ilvo::models::recovery {

namespace {

// The length is given because the literal holds a NUL that belongs to the magic; measured as a C
// string it would be 15 bytes and the comparisons would miss the last one.
constexpr std::string_view magic{"SQLite format 3\0", 16};
constexpr std::size_t header_size = 100;

// The casts to unsigned char keep bytes of 0x80 and above from being sign-extended. The bounds are
// not checked here: the caller makes sure that `at + 1` lies inside `b`, and for `be32` that `at +
// 3` does.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// A varint at `at`, read no further than `end`: its value and length.
std::optional<std::pair<std::uint64_t, std::size_t>> varint(std::string_view b, std::size_t at, std::size_t end) {
  // Callers may pass an end taken from the data itself, so it is held to the bytes there are.
  end = std::min(end, b.size());
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (at + i >= end) return std::nullopt;
    const auto byte = static_cast<unsigned char>(b[at + i]);
    // The ninth byte gives all its eight bits and has no continuation flag: 8 * 7 + 8 = 64 bits.
    if (i == 8) return std::pair{(v << 8) | byte, std::size_t{9}};
    v = (v << 7) | (byte & 0x7f);
    // The bytes 0x81 0x00 give v = 1 with the flag set, then (1 << 7) | 0 = 128 with the flag
    // clear: value 128, length 2.
    if (!(byte & 0x80)) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

bool is_table_page(TreePage::Kind k) { return k == TreePage::Kind::table_leaf || k == TreePage::Kind::table_interior; }

// On page 1 the b-tree header follows the 100-byte file header. Cell pointers still count from the
// start of the page there, so only the header's place shifts.
std::uint32_t header_offset(std::uint32_t number) { return number == 1 ? header_size : 0; }

// A page read by `page_size`: its bytes as a b-tree page, every cell
// pointer inside it and its content area where the header puts it.
bool plausible_page(std::string_view p, std::uint32_t number, std::uint32_t usable) {
  const std::uint32_t off = header_offset(number);
  if (off + 12 > usable) return false;
  const auto kind = static_cast<unsigned char>(p[off]);
  // The page kinds of the format: 2 index interior, 5 table interior, 10 index leaf, 13 table
  // leaf.
  if (kind != 2 && kind != 5 && kind != 10 && kind != 13) return false;
  // Interior pages have a header four bytes longer, which holds the right child's page number.
  const std::uint32_t head = off + (kind == 2 || kind == 5 ? 12 : 8);
  const std::uint32_t cells = be16(p, off + 3);
  const std::uint32_t array_end = head + 2 * cells;
  if (array_end > usable) return false;
  std::uint32_t content = be16(p, off + 5);
  // The field has 16 bits, so 65536 is written as 0. On a page with a smaller usable size and at
  // least one cell, a 0 therefore fails the next check.
  if (content == 0) content = 65536;
  if (cells > 0 && (content < array_end || content > usable)) return false;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t at = be16(p, head + 2 * i);
    if (at < array_end || at >= usable) return false;
  }
  return true;
}

// How many pages read as b-tree pages by this page size.
std::size_t plausible_pages(std::string_view bytes, std::uint32_t page_size, std::uint32_t reserved) {
  // A partial page at the end is left out by the division.
  const std::size_t count = bytes.size() / page_size;
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i)
    n +=
        plausible_page(bytes.substr(i * page_size, page_size), static_cast<std::uint32_t>(i + 1), page_size - reserved);
  return n;
}

std::optional<std::uint32_t> header_page_size(std::string_view bytes) {
  if (bytes.size() < header_size || bytes.substr(0, magic.size()) != magic) return std::nullopt;
  const std::uint32_t v = be16(bytes, 16);
  // 65536 does not fit the 16-bit field either; here it is written as 1.
  const std::uint32_t size = v == 1 ? 65536 : v;
  // A power of two has a single bit set, so `size & (size - 1)` is 0: 4096 & 4095 is 0, while 4608
  // & 4607 is 4096.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
  return size;
}

std::uint32_t header_reserved(std::string_view bytes, std::uint32_t page_size) {
  if (bytes.size() < header_size || bytes.substr(0, magic.size()) != magic) return 0;
  const auto reserved = static_cast<unsigned char>(bytes[20]);
  // SQLite requires at least 480 usable bytes, so a larger reserved count is taken as damage and
  // ignored: with 512-byte pages, 32 is the most that counts. The floor also keeps the unsigned
  // subtractions in the payload formulas, such as u - 35, from wrapping.
  return page_size - reserved >= 480 ? reserved : 0;
}

// Text that is not valid UTF-8 is kept as a blob, so its bytes survive unchanged.
workspace::StoredValue text_value(std::string_view bytes) {
  if (kit::text::is_valid_utf8(bytes)) return std::string(bytes);
  return workspace::StoredBlob{std::string(bytes)};
}

// The values of a record (SQLite's record format); nothing for one of more
// than `widest` values, which no table read for holds (each value costs far
// more than the header byte that may stand for it).
std::optional<std::vector<workspace::StoredValue>> decode_record(std::string_view payload,
                                                                 std::size_t widest = unbounded_record) {
  auto head = varint(payload, 0, payload.size());
  // The header length counts its own varint, so a value below that varint's length cannot be
  // right. An empty record, whose header is the single byte 1, yields an empty list and not a
  // failure.
  if (!head || head->first < head->second || head->first > payload.size()) return std::nullopt;
  const std::size_t header_end = head->first;
  // Two cursors move together: `at` through the type codes in the header, `body` through the
  // values after it. `body` never passes the end of the payload, which is what lets the size check
  // below subtract without wrapping.
  std::size_t at = head->second, body = header_end;
  std::vector<workspace::StoredValue> values;
  while (at < header_end) {
    if (values.size() >= widest) return std::nullopt;
    auto type = varint(payload, at, header_end);
    if (!type) return std::nullopt;
    at += type->second;
    const std::uint64_t t = type->first;
    // Integer types 1 to 6 take 1, 2, 3, 4, 6 and 8 bytes; the size is not the type number from 5
    // on.
    static constexpr std::array<std::size_t, 7> int_sizes{0, 1, 2, 3, 4, 6, 8};
    std::size_t size = 0;
    if (t >= 1 && t <= 6)
      size = int_sizes[t];
    else if (t == 7)
      size = 8;
    else if (t == 10 || t == 11)
      return std::nullopt;
    else if (t >= 12)
      size = static_cast<std::size_t>((t - 12) / 2);
    // From 12 on, even types are blobs and odd ones text, with the length in the code: type 17 is
    // text of (17 - 12) / 2 = 2 bytes, type 16 a blob of 2. A damaged code can claim a huge
    // length, so it is compared with what is left before the field is cut.
    if (size > payload.size() - body) return std::nullopt;
    const std::string_view field = payload.substr(body, size);
    body += size;
    if (t == 0) {
      values.emplace_back(std::monostate{});
    } else if (t <= 6) {
      // Starting from all ones when the top bit is set extends the sign of a short integer: the
      // single byte 0xFE gives -2 instead of 254. `field[0]` exists because type 0 was handled
      // above and types 1 to 6 have at least one byte.
      std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x80 ? ~std::uint64_t{0} : 0;
      for (char c : field) v = (v << 8) | static_cast<unsigned char>(c);
      values.emplace_back(static_cast<std::int64_t>(v));
    } else if (t == 7) {
      std::uint64_t v = 0;
      for (char c : field) v = (v << 8) | static_cast<unsigned char>(c);
      double d;
      std::memcpy(&d, &v, sizeof d);
      values.emplace_back(d);
    } else if (t == 8 || t == 9) {
      // Types 8 and 9 are the constants 0 and 1 and take no bytes in the body.
      values.emplace_back(static_cast<std::int64_t>(t - 8));
    } else if (t % 2 == 0) {
      values.emplace_back(workspace::StoredBlob{std::string(field)});
    } else {
      values.push_back(text_value(field));
    }
  }
  if (at != header_end) return std::nullopt;
  // Bytes left over after the last value are not counted as an error.
  return values;
}

}  // namespace

PageFile::PageFile(std::string bytes, std::uint32_t page_size, std::uint32_t reserved)
    : bytes_(std::move(bytes)), page_size_(page_size), usable_(page_size - reserved) {
  std::size_t count = bytes_.size() / page_size;
  // The header's own page count holds when it is valid (its change counter
  // matches) and the header is the one the pages were read by; a cut file
  // is shorter than it.
  std::size_t declared = count;
  if (header_page_size(bytes_) == page_size && be32(bytes_, 24) == be32(bytes_, 92))
    if (const std::uint32_t in_header = be32(bytes_, 28); in_header != 0) {
      // `count_` is what can be read here and `declared_` what the file should hold. A file cut to
      // 7 of 10 pages gets 7 and 10; one of 7 pages whose header says 5 gets 5 and 5, and the last
      // two pages are out of reach.
      count = std::min<std::size_t>(count, in_header);
      declared = in_header;
    }
  count_ = static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  declared_ = static_cast<std::uint32_t>(std::max<std::size_t>(declared, count_));
  // Indexed by page number, so slot 0 goes unused; the value 0 marks a page that no cell has
  // taken.
  overflow_owner_.assign(static_cast<std::size_t>(count_) + 1, 0);
}

// The header's page size is tried first and gives way only to a size by which strictly more pages
// look like b-tree pages, so a tie keeps the header's. Without a usable header the sizes compete
// alone, and the smaller one wins a tie. Nothing is returned when no size yields a single
// plausible page, as with empty input.
std::optional<PageFile> PageFile::read(std::string bytes) {
  const auto declared = header_page_size(bytes);
  std::optional<std::uint32_t> best;
  std::size_t best_pages = 0;
  if (declared) {
    best_pages = plausible_pages(bytes, *declared, header_reserved(bytes, *declared));
    if (best_pages > 0) best = declared;
  }
  for (std::uint32_t size = 512; size <= 65536; size *= 2) {
    if (size == declared) continue;
    const std::size_t n = plausible_pages(bytes, size, header_reserved(bytes, size));
    if (n > best_pages) {
      best = size;
      best_pages = n;
    }
  }
  if (!best) return std::nullopt;
  // Worked out before the return statement, because that statement moves the bytes away.
  const std::uint32_t reserved = header_reserved(bytes, *best);
  return PageFile(std::move(bytes), *best, reserved);
}

std::optional<std::int64_t> PageFile::user_version() const {
  if (bytes_.size() < header_size || std::string_view(bytes_).substr(0, magic.size()) != magic) return std::nullopt;
  // The field is signed: going through int32 turns 0xFFFFFFFF into -1 rather than 4294967295.
  return static_cast<std::int32_t>(be32(bytes_, 60));
}

// Pages are numbered from 1, and a number outside the file gives an empty view, which callers rely
// on as the sign of a bad pointer. The view leaves out the reserved tail, so its size is the
// usable size, and it points into `bytes_`, so it must not outlive this object.
std::string_view PageFile::page(std::uint32_t number) const {
  if (number == 0 || number > count_) return {};
  return std::string_view(bytes_).substr(static_cast<std::size_t>(number - 1) * page_size_, usable_);
}

// More forgiving than `plausible_page`: a bad cell pointer clears `whole` and the other cells are
// still returned. Nothing comes back only when the page number, the kind or the size of the
// pointer array is wrong.
std::optional<TreePage> PageFile::tree_page(std::uint32_t number) const {
  const std::string_view p = page(number);
  if (p.empty()) return std::nullopt;
  const std::uint32_t off = header_offset(number);
  if (off + 8 > usable_) return std::nullopt;
  const auto kind = static_cast<unsigned char>(p[off]);
  if (kind != 2 && kind != 5 && kind != 10 && kind != 13) return std::nullopt;
  TreePage tp;
  tp.kind = static_cast<TreePage::Kind>(kind);
  const bool interior = kind == 2 || kind == 5;
  const std::uint32_t head = off + (interior ? 12 : 8);
  if (head > usable_) return std::nullopt;
  const std::uint32_t cells = be16(p, off + 3);
  const std::uint32_t array_end = head + 2 * cells;
  if (array_end > usable_) return std::nullopt;
  if (interior) tp.right_child = be32(p, off + 8);
  tp.cells.reserve(cells);
  // No two cells of a page SQLite wrote start at one offset: a damaged
  // array that names a cell again gives it once.
  std::vector<bool> named(usable_, false);
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t at = be16(p, head + 2 * i);
    if (at < array_end || at >= usable_) {
      tp.whole = false;
    } else if (!named[at]) {
      named[at] = true;
      tp.cells.push_back(at);
    }
  }
  // Nor do two of its cells share a byte: of cells that overlap, the one
  // that starts first is kept and the others left unread (as cells that did
  // not read, so their rows are named), so a page's cells together cost at
  // most the page, however the array names them.
  std::vector<std::uint32_t> order = tp.cells;
  // A copy is sorted, because `tp.cells` has to keep the order of the pointer array, which is key
  // order; `walk_table` derives the key ranges of child pages from it.
  std::sort(order.begin(), order.end());
  std::vector<bool> overlapped(usable_, false);
  std::uint32_t claimed = 0;
  for (std::uint32_t at : order) {
    // `claimed` is the first byte after the last cell kept. If a cell at 3000 ends at 3040, one at
    // 3020 is dropped and one at 3040 is kept.
    if (at < claimed) {
      overlapped[at] = true;
      tp.whole = false;
      continue;
    }
    // A cell whose bytes run past the page does not read: it claims none.
    if (const auto end = cell_end(p, tp.kind, at); end <= usable_) claimed = end;
  }
  if (!tp.whole) std::erase_if(tp.cells, [&](std::uint32_t at) { return overlapped[at]; });
  return tp;
}

// Returns the offset just after the cell's bytes on this page, or one past the usable size when a
// varint does not read, which the caller treats as a cell that claims nothing.
std::uint64_t PageFile::cell_end(std::string_view p, TreePage::Kind kind, std::uint32_t at) const {
  const std::uint64_t u = usable_;
  std::uint64_t start = at;
  if (kind == TreePage::Kind::table_interior) {
    // A table interior cell is a 4-byte child page number and a key, with no payload.
    auto key = varint(p, at + 4, p.size());
    return key ? at + 4 + key->second : u + 1;
  }
  if (kind == TreePage::Kind::index_interior) start += 4;
  auto size = varint(p, start, p.size());
  if (!size) return u + 1;
  start += size->second;
  const bool table = kind == TreePage::Kind::table_leaf;
  if (table) {
    auto rowid = varint(p, start, p.size());
    if (!rowid) return u + 1;
    start += rowid->second;
  }
  const std::uint64_t total = size->first;
  // The most payload a cell keeps on its own page. With 4096 usable bytes it is 4061 for a table
  // leaf and 1002 for an index, and `min_local` is 489.
  const std::uint64_t max_local = table ? u - 35 : (u - 12) * 64 / 255 - 23;
  const std::uint64_t min_local = (u - 12) * 32 / 255 - 23;
  if (total <= max_local) return start + total;
  // A spilled payload keeps a part chosen so that the rest fills whole overflow pages where
  // possible. With 4096 usable bytes, a table payload of 5000 gives 489 + 4511 % 4092 = 908 local
  // bytes, and the other 4092 fill one overflow page. The 4 added below are the number of the
  // first overflow page.
  const std::uint64_t k = min_local + (total - min_local) % (u - 4);
  return start + (k <= max_local ? k : min_local) + 4;
}

// Gives the left child's page number and the cell's key, which is the upper bound, itself
// included, of the rowids under that child.
std::optional<std::pair<std::uint32_t, std::int64_t>> PageFile::interior_cell(std::uint32_t number,
                                                                              std::uint32_t offset) const {
  const std::string_view p = page(number);
  if (p.empty() || offset + 4 > p.size()) return std::nullopt;
  auto key = varint(p, offset + 4, p.size());
  if (!key) return std::nullopt;
  return std::pair{be32(p, offset), static_cast<std::int64_t>(key->first)};
}

// Reads just the two varints at the front of the cell, so it can name a row whose payload is
// damaged; `walk_table` uses it to narrow the gap to that one row.
std::optional<std::int64_t> PageFile::leaf_rowid(std::uint32_t number, std::uint32_t offset) const {
  const std::string_view p = page(number);
  auto size = varint(p, offset, p.size());
  if (!size) return std::nullopt;
  auto rowid = varint(p, offset + size->second, p.size());
  if (!rowid) return std::nullopt;
  return static_cast<std::int64_t>(rowid->first);
}

// Fails as a whole: a cell that is cut, has a broken chain or does not decode gives no partial
// record. `overflow` may by then hold pages already followed, so callers use it only after a
// success.
std::optional<PageRecord> PageFile::leaf_cell(std::uint32_t number, std::uint32_t offset,
                                              std::vector<std::uint32_t>* overflow, std::size_t widest) const {
  const std::string_view p = page(number);
  auto size = varint(p, offset, p.size());
  if (!size) return std::nullopt;
  auto rowid = varint(p, offset + size->second, p.size());
  if (!rowid) return std::nullopt;
  const std::uint64_t total = size->first;
  const std::uint64_t u = usable_;
  // No payload is larger than the file.
  if (total > static_cast<std::uint64_t>(count_) * u) return std::nullopt;
  const std::uint64_t max_local = u - 35;
  const std::uint64_t min_local = (u - 12) * 32 / 255 - 23;
  std::uint64_t local = total;
  if (total > max_local) {
    // Must stay the same split as in `cell_end`, or the overflow pointer would be read from the
    // wrong place.
    const std::uint64_t k = min_local + (total - min_local) % (u - 4);
    local = k <= max_local ? k : min_local;
  }
  const std::size_t start = offset + size->second + rowid->second;
  if (start + local > p.size()) return std::nullopt;
  std::string payload(p.substr(start, local));
  if (local < total) {
    if (start + local + 4 > p.size()) return std::nullopt;
    std::uint32_t next = be32(p, start + local);
    // A page of the chain is this cell's once it is read for it, whether
    // or not the chain then reads whole: a chain reaching a page another
    // cell took (or one it took itself: a loop) does not read.
    const std::uint64_t owner = (static_cast<std::uint64_t>(number) << 16 | offset) + 1;
    std::set<std::uint32_t> seen;
    while (payload.size() < total) {
      // Page 1 cannot be part of a chain, hence the lower bound of 2. `seen` is needed besides the
      // owner check, which would let a loop return to this cell's own pages.
      if (next < 2 || next > count_ || !seen.insert(next).second) return std::nullopt;
      auto& taken = overflow_owner_[next];
      // An equal owner is accepted so that the same cell can be read again later.
      if (taken != 0 && taken != owner) return std::nullopt;
      taken = owner;
      const std::string_view o = page(next);
      if (overflow) overflow->push_back(next);
      const std::size_t take = std::min<std::uint64_t>(u - 4, total - payload.size());
      // The first 4 bytes of an overflow page are the number of the next one. On the last page
      // that number is read but not followed, so its value does not matter.
      payload.append(o.substr(4, take));
      next = be32(o, 0);
    }
  }
  auto values = decode_record(payload, widest);
  if (!values) return std::nullopt;
  return PageRecord{static_cast<std::int64_t>(rowid->first), std::move(*values)};
}

// Gathers trunk and leaf pages of the free list as far as they can be followed. `sound` is set
// only when no link or entry was bad and the number of pages, trunks included, equals the count in
// the header; otherwise the set may be incomplete.
std::set<std::uint32_t> PageFile::freelist(bool* sound) const {
  std::set<std::uint32_t> pages;
  if (sound) *sound = false;
  if (bytes_.size() < header_size || std::string_view(bytes_).substr(0, magic.size()) != magic) return pages;
  bool whole = true;
  std::uint32_t trunk = be32(bytes_, 32);
  while (trunk != 0) {
    // The failed insert also catches a trunk met before, which ends a looping list.
    if (trunk < 2 || trunk > count_ || !pages.insert(trunk).second) {
      whole = false;
      break;
    }
    const std::string_view t = page(trunk);
    if (t.size() < 8) {
      whole = false;
      break;
    }
    const std::uint32_t named = be32(t, 4), room = (usable_ - 8) / 4;
    whole = whole && named <= room;
    // A damaged count is held to what the page has room for: (4096 - 8) / 4 = 1022 entries with
    // 4096 usable bytes.
    for (std::uint32_t i = 0; i < std::min(named, room); ++i) {
      const std::uint32_t leaf = be32(t, 8 + 4 * i);
      if (leaf >= 2 && leaf <= count_ && pages.insert(leaf).second) continue;
      whole = false;
    }
    trunk = be32(t, 0);
  }
  if (sound) *sound = whole && pages.size() == be32(bytes_, 36);
  return pages;
}

// Judges a page by its own content, without following the list to it. Stricter than `freelist`:
// one page number out of range rejects the page. A page with neither a next trunk nor leaves is
// refused too, as a zeroed page would look the same.
std::optional<std::vector<std::uint32_t>> PageFile::trunk_leaves(std::uint32_t number) const {
  const std::string_view t = page(number);
  if (t.size() < 8) return std::nullopt;
  const std::uint32_t next = be32(t, 0), named = be32(t, 4);
  if (named > (usable_ - 8) / 4 || (next != 0 && (next < 2 || next > count_)) || (next == 0 && named == 0))
    return std::nullopt;
  std::vector<std::uint32_t> leaves;
  leaves.reserve(named);
  for (std::uint32_t i = 0; i < named; ++i) {
    const std::uint32_t leaf = be32(t, 8 + 4 * i);
    if (leaf < 2 || leaf > count_) return std::nullopt;
    leaves.push_back(leaf);
  }
  return leaves;
}

// The flag is true only when the page is a table leaf, its pointers were sound and its cells all
// decoded. Records that did read are returned even when it is false, in the order of the pointer
// array.
std::pair<std::vector<PageRecord>, bool> leaf_records(const PageFile& file, std::uint32_t number,
                                                      std::set<std::uint32_t>* overflow, std::size_t widest) {
  std::pair<std::vector<PageRecord>, bool> out{{}, false};
  auto tp = file.tree_page(number);
  if (!tp || tp->kind != TreePage::Kind::table_leaf) return out;
  out.second = tp->whole;
  std::vector<std::uint32_t> chain;
  for (std::uint32_t at : tp->cells) {
    chain.clear();
    if (auto record = file.leaf_cell(number, at, &chain, widest)) {
      out.first.push_back(std::move(*record));
      if (overflow) overflow->insert(chain.begin(), chain.end());
    } else {
      out.second = false;
    }
  }
  return out;
}

namespace {

// Whether a table page reached with the keys (lo, hi] is one its parent can
// have meant: some key of its cells lies in that range. A child pointer
// damaged into another page of the file reaches keys that all lie outside
// it; that page is not taken (its own parent reaches it), and the child
// that was meant is left as a gap for the leaf pages no walk reaches.
bool within_bounds(const PageFile& file, std::uint32_t number, const TreePage& tp, std::optional<std::int64_t> lo,
                   std::optional<std::int64_t> hi) {
  // The root has no bounds and is accepted as it is.
  if (!lo && !hi) return true;
  bool any = false;
  for (std::uint32_t at : tp.cells) {
    std::optional<std::int64_t> key;
    if (tp.kind == TreePage::Kind::table_leaf) {
      key = file.leaf_rowid(number, at);
    } else if (auto cell = file.interior_cell(number, at)) {
      key = cell->second;
    }
    if (!key) continue;
    any = true;
    // One key in range is enough: for (100, 200], a page with keys 150 and 900 is taken, one with
    // 500 to 600 is not.
    if ((!lo || *key > *lo) && (!hi || *key <= *hi)) return true;
  }
  // A page with no readable key offers no evidence against itself, so it is accepted; an empty
  // leaf falls here.
  return !any;
}

}  // namespace

TableTree walk_table(const PageFile& file, std::uint32_t root, std::size_t widest) {
  TableTree tree;
  struct Visit {
    std::uint32_t page;
    std::optional<std::int64_t> lo, hi;
  };
  std::vector<Visit> stack{{root, std::nullopt, std::nullopt}};
  // Fed by divider keys and by rows whose payload did not read too, so `highest` can lie above the
  // last record returned.
  auto see = [&](std::int64_t key) { tree.highest = tree.highest ? std::max(*tree.highest, key) : key; };
  std::vector<std::uint32_t> chain;
  std::vector<Visit> children;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    // A page already in the tree, as a node or as part of an overflow chain, is not read again.
    // This ends loops, and the child's range becomes a gap.
    auto tp = tree.pages.contains(v.page) ? std::nullopt : file.tree_page(v.page);
    if (!tp || !is_table_page(tp->kind) || !within_bounds(file, v.page, *tp, v.lo, v.hi)) {
      tree.gaps.push_back({v.lo, v.hi});
      if (!tree.pages.contains(v.page)) tree.failed.insert(v.page);
      continue;
    }
    tree.pages.insert(v.page);
    if (tp->kind == TreePage::Kind::table_leaf) {
      // Cells whose pointer lay outside the page: their rows are on no
      // other page.
      if (!tp->whole) tree.gaps.push_back({v.lo, v.hi, true});
      const std::size_t before = tree.records.size();
      for (std::uint32_t at : tp->cells) {
        chain.clear();
        if (auto record = file.leaf_cell(v.page, at, &chain, widest)) {
          see(record->rowid);
          tree.pages.insert(chain.begin(), chain.end());
          tree.records.push_back(std::move(*record));
        } else if (auto rowid = file.leaf_rowid(v.page, at);
                   rowid && *rowid > std::numeric_limits<std::int64_t>::min()) {
          see(*rowid);
          // Ranges leave out their lower end, so (41, 42] names row 42 alone.
          tree.gaps.push_back({*rowid - 1, *rowid, true});
        } else {
          tree.gaps.push_back({v.lo, v.hi, true});
        }
      }
      if (tree.records.size() > before) {
        const auto [first, last] =
            std::minmax_element(tree.records.begin() + static_cast<std::ptrdiff_t>(before), tree.records.end(),
                                [](const PageRecord& a, const PageRecord& b) { return a.rowid < b.rowid; });
        // The span covers the rows read from this leaf, not the range its parent gave. It has to
        // be taken before the final sort, while those rows still lie together at the end.
        tree.leaves.emplace_back(first->rowid, last->rowid);
      }
      continue;
    }
    children.clear();
    std::optional<std::int64_t> lo = v.lo;
    bool broken = !tp->whole;
    for (std::uint32_t at : tp->cells) {
      auto cell = file.interior_cell(v.page, at);
      if (!cell) {
        broken = true;
        // `lo` stays where it was, so the next child's range also covers the lost one. With keys
        // 10 and 20 in (0, 30] the children get (0, 10], (10, 20] and (20, 30]; if the cell of key
        // 10 does not read, the next gets (0, 20].
        continue;
      }
      see(cell->second);
      children.push_back({cell->first, lo, cell->second});
      lo = cell->second;
    }
    children.push_back({tp->right_child, lo, v.hi});
    // A cell that did not read leaves its child's rows somewhere in the range.
    if (broken) tree.gaps.push_back({v.lo, v.hi});
    // Pushed in reverse, so the leftmost child is popped first and leaves are visited from left to
    // right.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  // Rows that share a rowid are all kept, in the order they were read.
  std::stable_sort(tree.records.begin(), tree.records.end(),
                   [](const PageRecord& a, const PageRecord& b) { return a.rowid < b.rowid; });
  return tree;
}

// Collects the entries in the order of the walk, not in key order. A page that does not read goes
// into `failed` and leaves `whole` as it is, so a caller must look at both to know whether the
// index was read completely.
IndexTree walk_index(const PageFile& file, std::uint32_t root) {
  IndexTree tree;
  const std::uint64_t u = file.usable_size();
  // Entries that spill onto overflow pages are not followed: with 4096 usable bytes, one above
  // 1002 bytes clears `whole` and is left out.
  const std::uint64_t max_local = (u - 12) * 64 / 255 - 23;
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    const std::uint32_t number = stack.back();
    stack.pop_back();
    if (tree.pages.contains(number)) continue;
    auto tp = file.tree_page(number);
    if (!tp || (tp->kind != TreePage::Kind::index_leaf && tp->kind != TreePage::Kind::index_interior)) {
      tree.failed.insert(number);
      continue;
    }
    tree.pages.insert(number);
    const bool interior = tp->kind == TreePage::Kind::index_interior;
    const std::string_view p = file.page_bytes(number);
    if (interior) stack.push_back(tp->right_child);
    tree.whole = tree.whole && tp->whole;
    for (std::uint32_t at : tp->cells) {
      std::size_t start = at;
      if (interior) {
        if (start + 4 > p.size()) {
          tree.whole = false;
          continue;
        }
        // An interior index cell holds a child pointer and also an entry of its own, found nowhere
        // else in the tree, so both are taken.
        stack.push_back(be32(p, start));
        start += 4;
      }
      auto size = varint(p, start, p.size());
      auto values = size && size->first <= max_local && start + size->second + size->first <= p.size()
                        ? decode_record(p.substr(start + size->second, static_cast<std::size_t>(size->first)))
                        : std::nullopt;
      if (values)
        tree.entries.push_back(std::move(*values));
      else
        tree.whole = false;
    }
  }
  return tree;
}

namespace {

constexpr std::size_t wal_header_size = 32, wal_frame_header_size = 24;

// The log's running checksum over `data` (a multiple of 8 bytes), its words
// big-endian or little-endian as the log's magic says.
void wal_checksum(std::string_view data, bool big_endian, std::uint32_t& s0, std::uint32_t& s1) {
  auto word = [&](std::size_t at) {
    const std::uint32_t v = be32(data, at);
    return big_endian ? v : __builtin_bswap32(v);
  };
  for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
    // The order matters: `s1` uses the new `s0`. From 0 and 0, the words 1 and 2 give s0 = 1 and
    // s1 = 3. The sums wrap at 32 bits by design and carry over from call to call.
    s0 += word(at) + s1;
    s1 += word(at + 4) + s0;
  }
}

}  // namespace

// Returns the database as it stands after the last commit in the log that verifies. A log with a
// bad header or without such a commit leaves the bytes unchanged.
std::string apply_write_ahead_log(std::string bytes, std::string_view wal) {
  if (wal.size() < wal_header_size) return bytes;
  const std::uint32_t magic_word = be32(wal, 0);
  // The lowest bit is masked off because it only tells the byte order of the checksum words.
  if ((magic_word & 0xfffffffeu) != 0x377f0682u) return bytes;
  const bool big_endian = (magic_word & 1) != 0;
  const std::uint32_t page_size = be32(wal, 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return bytes;
  std::uint32_t s0 = 0, s1 = 0;
  // The sums are kept afterwards: they are the starting value for the first frame's checksum.
  wal_checksum(wal.substr(0, 24), big_endian, s0, s1);
  if (s0 != be32(wal, 24) || s1 != be32(wal, 28)) return bytes;
  const std::string_view salts = wal.substr(16, 8);

  // Where each page's latest frame lies, as of the last commit read.
  std::vector<std::pair<std::uint32_t, std::size_t>> pending, committed;
  std::uint32_t committed_pages = 0;
  const std::size_t frame_size = wal_frame_header_size + page_size;
  for (std::size_t at = wal_header_size; at + frame_size <= wal.size(); at += frame_size) {
    const std::string_view frame = wal.substr(at, frame_size);
    const std::uint32_t number = be32(frame, 0);
    // SQLite reuses a log file from its start, so frames of an earlier round can follow the
    // current ones; their salts differ. Reading stops at the first bad frame, since the checksums
    // after it build on its own.
    if (number == 0 || frame.substr(8, 8) != salts) break;
    // The checksum covers the first 8 bytes of the frame header and the page, but not the salts or
    // the stored sums.
    wal_checksum(frame.substr(0, 8), big_endian, s0, s1);
    wal_checksum(frame.substr(wal_frame_header_size), big_endian, s0, s1);
    if (s0 != be32(frame, 16) || s1 != be32(frame, 20)) break;
    pending.emplace_back(number, at + wal_frame_header_size);
    // A nonzero size marks a commit and gives the database's length in pages. Frames wait in
    // `pending` until one comes: with pages 3 and 5 committed and then page 3 again without a
    // commit, the last frame is not applied.
    if (const std::uint32_t size_after = be32(frame, 4); size_after != 0) {
      committed.insert(committed.end(), pending.begin(), pending.end());
      pending.clear();
      committed_pages = size_after;
    }
  }
  if (committed_pages == 0) return bytes;
  // A database grows only by pages written to it: a commit that makes it
  // larger than the file's pages and the log's together is no log SQLite
  // wrote for it (and is not worth the memory).
  if (committed_pages > (bytes.size() + page_size - 1) / page_size + committed.size()) return bytes;
  // This can also shorten the file, when the last commit left fewer pages; frames for pages beyond
  // that end are skipped below.
  bytes.resize(static_cast<std::size_t>(committed_pages) * page_size, '\0');
  // In log order, so a later frame of a page overwrites an earlier one.
  for (const auto& [number, offset] : committed)
    if (number <= committed_pages)
      std::memcpy(bytes.data() + static_cast<std::size_t>(number - 1) * page_size, wal.data() + offset, page_size);
  return bytes;
}

}  // namespace ilvo::models::recovery
