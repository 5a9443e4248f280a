/*
 * Checks the built-in decision model catalog, the reader that turns catalog text into rows, and
 * the search for a model's files on disk. The catalog tests work on the built-in rows and on the
 * pointers handed out to them. The reading test edits one well-formed row per case and compares
 * the whole error message, position included. The fixture tests write small files into a temporary
 * folder and resolve them through a ModelStore, which supplies the folder for an id while the
 * manifest supplies the file names.
 */
#include "brask/config/decision_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace local = brask::decision::local;
namespace fs = std::filesystem;
using local::ModelEngine;

TEST(DecisionModels, CatalogRows) {
  const auto rows = local::catalog();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "melvar-en");
  EXPECT_EQ(rows[1].id, "tovik-4b");
  EXPECT_EQ(rows[2].id, "skerrow-v3.1-0.6b-f16");
  EXPECT_EQ(rows[0].name, "Melvar English (Experimental)");
  EXPECT_EQ(rows[0].revision, "152ad20c88f8ea9b6d1acf3ed0e06b002d38b2b4");
  // The first two rows carry neither engine nor entry_file in the text.
  EXPECT_EQ(rows[0].engine, ModelEngine::tarnel);
  EXPECT_EQ(rows[1].engine, ModelEngine::tarnel);
  EXPECT_EQ(rows[0].entry_file, std::nullopt);
  EXPECT_EQ(rows[1].entry_file, std::nullopt);
  EXPECT_EQ(rows[2].engine, ModelEngine::skerrow);
  EXPECT_EQ(rows[2].entry_file, "skerrow-v3.1-0.6b-F16.gguf");
  EXPECT_EQ(rows[2].files[0].file, "skerrow-v3.1-0.6b-F16.gguf");
  // A row states its total size apart from the sizes of its files, so an edit to one file entry
  // must also change the row's total.
  for (const auto& row : rows) {
    std::uint64_t sum = 0;
    for (const auto& f : row.files) sum += f.size;
    EXPECT_EQ(row.size, sum) << row.id;
  }
  // Equal data pointers show that both calls view the same storage, which lets callers keep row
  // pointers and compare them by address.
  EXPECT_EQ(local::catalog().data(), rows.data());
}

TEST(DecisionModels, ManifestMatchesIdsExactly) {
  auto row = local::manifest("tovik-4b");
  ASSERT_TRUE(row);
  // The lookup yields a pointer to the catalog's own row, not to a copy.
  EXPECT_EQ(*row, &local::catalog()[1]);
  // A change of case, a trailing space and an empty id all miss. The message repeats the id
  // untouched, trailing space included.
  for (const std::string miss : {"MELVAR-EN", "melvar-en ", ""}) {
    auto r = local::manifest(miss);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Unknown local decision model: " + miss);
  }
}

// The line breaks inside this literal count in the expected error positions, so reflowing it
// changes them. Members such as family, memory_gb and note have no place in the record and test
// that unknown keys are passed over.
const std::string kRow = R"({"id": "d", "name": "D", "family": "F", "category": "decision", "memory_gb": 8,
  "qualification": "q", "size": 3, "revision": "r",
  "files": [{"file": "d.onnx", "url": "https://h/blobs/x", "size": 3, "sha256": "ab", "note": 1}]})";

// Replaces the first match only, in a copy of the row. The text in `from` must occur: otherwise
// find gives npos and replace throws std::out_of_range, so a case cannot silently run on an
// unedited row.
std::string with(std::string row, const std::string& from, const std::string& to) {
  row.replace(row.find(from), from.size(), to);
  return row;
}

TEST(DecisionModels, ReadingRows) {
  const std::string head = "checked-in decision model catalog: ";
  const auto text = [](const std::string& row) { return R"({"models": [)" + row + "]}"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text(kRow), "ok"},
      {text(with(kRow, R"("size": 3,)", R"("size": 3, "entry_file": null,)")), "ok"},
      {text(with(kRow, R"("size": 3,)", R"("size": 3, "engine": "skerrow", "entry_file": "d.gguf",)")), "ok"},
      {text(with(kRow, R"([{"file")", R"([], "x": [{"file")")), "ok"},
      {text(with(kRow, R"(,
  "files": [{"file": "d.onnx", "url": "https://h/blobs/x", "size": 3, "sha256": "ab", "note": 1}])",
                 "")),
       head + "missing field `files` at line 2 column 51"},
      {text(with(kRow, R"("size": 3,)", R"("size": 3, "engine": "onnx",)")),
       head + "unknown variant `onnx`, expected `tarnel` or `skerrow` at line 2 column 51"},
      {text(with(kRow, R"("size": 3,)", R"("size": -1,)")),
       head + "invalid value: integer `-1`, expected u64 at line 2 column 34"},
      {text(with(kRow, R"("sha256": "ab")", R"("sha256": 1)")),
       head + "invalid type: integer `1`, expected a string at line 3 column 81"},
      {text(with(kRow, R"("name": "D")", R"("name": "D", "name": "E")")),
       head + "duplicate field `name` at line 1 column 43"},
      {text(kRow) + "\n ", "ok"},
      {text(kRow) + " {}", head + "trailing characters at line 3 column 102"},
  };
  for (const auto& [t, expected] : cases) {
    auto r = local::load_catalog(t);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), expected) << t;
  }
  auto r = local::load_catalog(text(with(kRow, R"("size": 3,)", R"("size": 3, "entry_file": null,)")));
  ASSERT_TRUE(r);
  // A null entry_file reads like an absent one, and a row without an engine gets tarnel.
  EXPECT_EQ(r->models[0],
            (local::Manifest{
                "d", "D", 3, "r", ModelEngine::tarnel, std::nullopt, {{"d.onnx", "https://h/blobs/x", 3, "ab"}}}));
}

// A temporary directory removed with the fixture.
class DecisionModelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in this buffer, so the pattern must be a writable string
    // and root_ can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "decision-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The store's folder sits one level below the root, which leaves room beside it for per-model
    // folders and link targets that a search of the base cannot find.
    base_ = root_ / "base";
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a single character under each file name of the manifest. That is enough for the
  // resolving tests, which turn on the presence and kind of a file and not on its content. The id
  // must be in the catalog, because the result is dereferenced directly.
  void install(const fs::path& dir, std::string_view id) {
    fs::create_directories(dir);
    for (const auto& f : (*local::manifest(id))->files) std::ofstream(dir / f.file) << "x";
  }

  fs::path root_, base_;
};

TEST_F(DecisionModelInstall, ResolvesInstalledDirectories) {
  install(base_, "melvar-en");
  const local::ModelStore store(base_);
  EXPECT_EQ(local::resolve_model_files(store, "melvar-en"), base_);

  // A per-model directory wins even when the files lie only in the base.
  const local::ModelStore elsewhere(base_, {{"melvar-en", root_ / "own"}});
  auto r = local::resolve_model_files(elsewhere, "melvar-en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Melvar English (Experimental) (melvar-en) is not installed. Download it through the owning app's "
            "Models \u2192 + \u2192 Provider \u2192 Tarnel.");
  // The same store object now succeeds, so the disk is looked at on each call and not when the
  // store is built.
  install(root_ / "own", "melvar-en");
  EXPECT_EQ(local::resolve_model_files(elsewhere, "melvar-en"), root_ / "own");

  EXPECT_EQ(local::resolve_model_files(store, "MELVAR-EN").error().to_string(),
            "Unknown local decision model: MELVAR-EN");
}

TEST_F(DecisionModelInstall, EveryFileMustBeARegularFile) {
  const std::string id = "skerrow-v3.1-0.6b-f16";
  // The reference stays valid after the temporary result is gone, because the row belongs to the
  // catalog.
  const auto& files = (*local::manifest(id))->files;
  install(base_, id);
  const local::ModelStore store(base_);

  // A link to a regular file counts as the file.
  fs::rename(base_ / files[2].file, root_ / "target");
  fs::create_symlink(root_ / "target", base_ / files[2].file);
  EXPECT_TRUE(local::resolve_model_files(store, id));

  // A directory of the same name does not; neither does a dangling link.
  fs::remove(base_ / files[1].file);
  // The path exists again but as a directory, so a test for mere existence would wrongly pass
  // here.
  fs::create_directory(base_ / files[1].file);
  auto r = local::resolve_model_files(store, id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Skerrow 3.1 0.6B F16 (Experimental) (skerrow-v3.1-0.6b-f16) is"));
  EXPECT_TRUE(r.error().to_string().ends_with("Provider \u2192 Tarnel."));
  // Puts the second file back, so that the last check can fail only because of the link.
  fs::remove(base_ / files[1].file);
  std::ofstream(base_ / files[1].file) << "x";
  // With its target gone, the link still has an entry in the folder but leads to no file.
  fs::remove(root_ / "target");
  EXPECT_FALSE(local::resolve_model_files(store, id));
}

}  // namespace
