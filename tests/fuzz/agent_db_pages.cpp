// The agent database recovery's page reader: the input is a whole database
// file, damaged in any way. Property: whatever the bytes, the reader stays
// inside them and ends (no page is read twice on one walk, no chain loops),
// picks a valid page size, and a table walk hands back its rows in rowid
// order from pages of the file only; and what the recovery makes of the
// file when SQLite cannot read it (its schema read from its pages, the
// statements found there read for their column names, never run, its rows
// given to tables by shape) is a database whose every table reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "ilvo/models/recovery/pages.h"
#include "ilvo/models/recovery/salvage.h"
#include "ilvo/models/recovery/tables.h"

namespace {

using ilvo::models::recovery::leaf_records;
using ilvo::models::recovery::PageFile;
using ilvo::models::recovery::TreePage;
using ilvo::models::recovery::walk_table;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto file = PageFile::read(bytes);
  if (!file) return 0;
  const std::uint32_t page_size = file->page_size();
  FUZZ_CHECK(page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0, bytes);
  FUZZ_CHECK(static_cast<std::uint64_t>(file->page_count()) * page_size <= size, bytes);
  FUZZ_CHECK(file->usable_size() <= page_size && file->usable_size() >= 480, bytes);
  (void)file->user_version();
  for (std::uint32_t page : file->freelist()) FUZZ_CHECK(page >= 2 && page <= file->page_count(), bytes);
  // Every table page as a root, as the recovery walks roots it cannot trust.
  for (std::uint32_t n = 1; n <= file->page_count() && n <= 128; ++n) {
    auto tp = file->tree_page(n);
    if (!tp) continue;
    for (std::uint32_t at : tp->cells) FUZZ_CHECK(at < file->usable_size(), bytes);
    if (tp->kind == TreePage::Kind::table_leaf) {
      auto [records, whole] = leaf_records(*file, n);
      FUZZ_CHECK(records.size() <= tp->cells.size(), bytes);
    }
    if (tp->kind != TreePage::Kind::table_interior && tp->kind != TreePage::Kind::table_leaf) continue;
    const auto tree = walk_table(*file, n);
    for (std::uint32_t page : tree.pages) FUZZ_CHECK(page >= 1 && page <= file->page_count(), bytes);
    for (std::size_t i = 1; i < tree.records.size(); ++i)
      FUZZ_CHECK(tree.records[i - 1].rowid <= tree.records[i].rowid, bytes);
    if (!tree.records.empty()) FUZZ_CHECK(tree.highest && *tree.highest >= tree.records.back().rowid, bytes);
  }
  auto salvaged = ilvo::models::recovery::salvage_unreadable_bytes(bytes);
  FUZZ_CHECK(salvaged.has_value(), salvaged ? "" : salvaged.error().render_for_stderr());
  if (!*salvaged) return 0;
  auto& db = (*salvaged)->first.db;
  auto names = db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
  FUZZ_CHECK(names.has_value(), bytes);
  std::vector<std::string> tables;
  while (true) {
    auto more = names->step();
    FUZZ_CHECK(more.has_value(), bytes);
    if (!*more) break;
    tables.push_back(*names->get<std::string>(0));
  }
  for (const auto& table : tables) {
    auto count = db.query_one<std::int64_t>("SELECT count(*) FROM " + ilvo::models::recovery::quote_identifier(table));
    FUZZ_CHECK(count.has_value(), table);
  }
  return 0;
}
