/*
 * Checks the built-in local model catalog, the reader behind it and the choice of a folder for
 * each model. Lookups must give pointers into one shared catalog, also when several threads ask at
 * once. The reading test edits a well-formed row and compares complete messages with their
 * positions, while the store test only compares paths and creates nothing on disk.
 */
#include "brask/config/local_models.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace models = brask::local::models;

TEST(LocalModels, CatalogRowsInTextOrder) {
  const auto rows = models::catalog();
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows.front().id, "apodex-1.1-mini-q4_k_m");
  EXPECT_EQ(rows.front().name, "Apodex 1.1 Mini 35B");
  EXPECT_EQ(rows.front().architecture, "qwen35moe");
  EXPECT_TRUE(rows.front().disable_thinking);
  EXPECT_EQ(rows.back().id, "qwen2.5-1.5b-instruct-q4_k_m");
  EXPECT_EQ(rows.back().architecture, "qwen2");
  EXPECT_FALSE(rows.back().disable_thinking);
  EXPECT_EQ(models::catalog().data(), rows.data());
}

TEST(LocalModels, ManifestMatchesIdsExactly) {
  auto row = models::manifest("qwen3-0.6b-q4_k_m");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->file, "Qwen3-0.6B-Q4_K_M.gguf");
  // Compares addresses, so this fixes both the row's place in the catalog and the fact that no
  // copy is made.
  EXPECT_EQ(*row, &models::catalog()[9]);
  // Case, a trailing space, a shortened id and an empty one all miss: there is no match by prefix.
  for (const std::string miss : {"Qwen3-4B-Q4_K_M", "qwen3-4b-q4_k_m ", "qwen3-4b", ""}) {
    auto r = models::manifest(miss);
    ASSERT_FALSE(r) << miss;
    EXPECT_EQ(r.error().to_string(), "Unknown Brask local model: " + miss);
  }
}

TEST(LocalModels, ConcurrentFirstUseReadsOnce) {
  std::vector<const models::Manifest*> seen(8);
  {
    // Leaving this block destroys the jthreads, which joins them, so the loop below reads `seen`
    // only after every write is done. Each thread writes its own element of a vector that no
    // longer grows, so no lock is needed. A failed lookup becomes null and is caught by the loop.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = models::manifest("qwen3-8b-q4_k_m").value_or(nullptr); });
  }
  for (const auto* m : seen) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, seen[0]);
  }
}

std::string catalog_with(const std::string& row) { return R"({"verified_on": "2026-09-21", "models": [)" + row + "]}"; }

const std::string kRow =
    R"({"id": "m", "name": "M", "family": "Qwen", "category": "llm", "repository": "o/M-GGUF", "revision": "ab",
"file": "M.gguf", "size": 10, "sha256": "cd", "architecture": "qwen3", "disable_thinking": true, "memory_gb": 4})";

// Edits a copy at the first match. A `from` that does not occur makes replace throw, so a mistyped
// case fails loudly.
std::string with(std::string row, const std::string& from, const std::string& to) {
  row.replace(row.find(from), from.size(), to);
  return row;
}

TEST(LocalModels, ReadingRows) {
  const std::string head = "checked-in local model catalog: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {catalog_with(kRow), "ok"},
      {catalog_with(with(kRow, R"("memory_gb": 4)", R"("memory_gb": "four", "extra": [1, {"x": null}])")), "ok"},
      {catalog_with(with(kRow, R"(, "disable_thinking": true)", "")),
       head + "missing field `disable_thinking` at line 2 column 86"},
      {catalog_with(with(kRow, R"("size": 10)", R"("size": "10")")),
       head + "invalid type: string \"10\", expected u64 at line 2 column 30"},
      {catalog_with(with(kRow, R"("size": 10)", R"("size": -1)")),
       head + "invalid value: integer `-1`, expected u64 at line 2 column 28"},
      {catalog_with(with(kRow, R"("size": 10)", R"("size": 1.5)")),
       head + "invalid type: floating point `1.5`, expected u64 at line 2 column 29"},
      {catalog_with(with(kRow, R"("disable_thinking": true)", R"("disable_thinking": 1)")),
       head + "invalid type: integer `1`, expected a boolean at line 2 column 92"},
      {catalog_with(with(kRow, R"("file": "M.gguf")", R"("file": "M.gguf", "file": "N.gguf")")),
       head + "duplicate field `file` at line 2 column 24"},
      {R"({"verified_on": "2026-09-21"})", head + "missing field `models` at line 1 column 29"},
      {R"({"models": {}})", head + "invalid type: map, expected a sequence at line 1 column 11"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = models::load_catalog(text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), expected) << text;
  }
  auto r = models::load_catalog(catalog_with(kRow + ", " + with(kRow, R"("id": "m")", R"("id": "m")")));
  ASSERT_TRUE(r);
  // Rows keep the text's order and duplicates.
  ASSERT_EQ(r->models.size(), 2u);
  // The values follow the record's field order, not the text's: disable_thinking comes third.
  EXPECT_EQ(r->models[0], (models::Manifest{"m", "M", true, "qwen3", "M.gguf", "o/M-GGUF", "ab", 10, "cd"}));
}

TEST(LocalModels, StoreFolders) {
  const models::ModelStore store("/Models", {{"m1", "/Volumes/X/m1"}});
  EXPECT_EQ(store.directory_for("m1"), "/Volumes/X/m1");
  // An id without its own entry falls back to the common folder, and so does one that differs only
  // in case.
  EXPECT_EQ(store.directory_for("m2"), "/Models");
  EXPECT_EQ(store.directory_for("M1"), "/Models");
  // The new map replaces the old one and is not merged into it, so an empty map drops m1 while the
  // common folder stays.
  const auto emptied = models::ModelStore(store).with_model_directories({});
  EXPECT_EQ(emptied.directory_for("m1"), "/Models");
  EXPECT_EQ(emptied.directory(), "/Models");
}

}  // namespace
