/*
 * Checks how the download folder chosen for each model is kept in model_locations.sqlite inside
 * the data folder. Writes go through remember on a ModelLocationStore; reads go through its load
 * or through model_directories, which finds the same file by BRASK_DATA_DIR. The sqlite3 shell
 * gives a second view of the file and plants rows that remember would not write, so that program
 * must be installed. Errors and results are compared as plain text.
 */
#include "brask/config/model_locations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brask/config/directories.h"
#include "kit/uuid/uuid.h"
#include "test_support/run_process.h"
#include "test_support/scoped_env.h"

namespace brask::config {
namespace {

using model_locations::BraskLocationStorage;
using model_locations::ModelLocationStore;

// A load as one comparable text: "id=dir;" per entry, or the error.
std::string loaded(const ConfigResult<ModelDirectories>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& [id, dir] : *r) out += id + "=" + dir.string() + ";";
  return out;
}

// A data folder under a fresh temporary folder, named by BRASK_DATA_DIR;
// the file is checked with the sqlite3 shell.
class ModelLocationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the root is made here; the data folder must stay absent so that the first load can be
    // seen to create it.
    std::filesystem::create_directories(root_);
    env_.set("BRASK_DATA_DIR", data_.string());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string shell(const std::string& sql) {
    const auto r = test_support::run_process({"sqlite3", file_.string(), sql});
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed command is
    // recorded and the test goes on.
    EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
    return r.out;
  }
  // Each call opens a new store, so a later load shows what reached the file and not what an
  // earlier object held in memory.
  ModelLocationStore store() const { return ModelLocationStore(std::make_shared<BraskLocationStorage>(data_)); }

  test_support::ScopedEnv env_;
  // The three paths build on one another and members are initialised in declaration order, so
  // root_, data_ and file_ must stay in this order.
  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("brask-config-" + kit::uuid::new_v4().to_string());
  const std::filesystem::path data_ = root_ / "x";
  const std::filesystem::path file_ = data_ / "model_locations.sqlite";
};

TEST_F(ModelLocationFiles, FirstLoadCreatesTheFolderAndAnEmptyVersionedFile) {
  ASSERT_FALSE(std::filesystem::exists(data_));
  // An empty text means success without entries, since a failure would give its message.
  EXPECT_EQ(loaded(model_directories()), "");
  EXPECT_EQ(shell("PRAGMA user_version"), "1\n");
  EXPECT_EQ(shell("SELECT sql FROM sqlite_schema WHERE type = 'table'"),
            "CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, directory TEXT NOT NULL)\n");
}

TEST_F(ModelLocationFiles, LoadsEveryRowOrderedByIdOrFailsWhole) {
  // This load creates the table that the insert below needs.
  ASSERT_TRUE(model_directories());
  shell("INSERT INTO model_locations VALUES ('zeta', '/models/z'), ('Alpha', '/models/A'), ('alpha', '/models/a');");
  // Capitals sort before small letters, so Alpha and alpha are two separate ids in byte order.
  EXPECT_EQ(loaded(model_directories()), "Alpha=/models/A;alpha=/models/a;zeta=/models/z;");

  struct Case {
    const char* row;
    std::string error;
  };
  const Case cases[] = {
      {"('m1', 'Models/m1')", "The saved model location is invalid. Choose a download folder again."},
      {"('m1', '')", "The saved model location is invalid. Choose a download folder again."},
      // TEXT affinity turns numbers into text; a blob stays a blob.
      {"('m1', x'2f6d')", "column 1 (directory) holds blob, not text"},
  };
  for (const auto& c : cases) {
    shell(std::string("INSERT INTO model_locations VALUES ") + c.row);
    // Three good rows are still in the table, yet one bad row makes the whole load fail.
    EXPECT_EQ(loaded(model_directories()), c.error) << c.row;
    // Without this, the next insert of m1 would break the primary key and the old bad row would
    // still be there.
    shell("DELETE FROM model_locations WHERE model_id = 'm1'");
  }
}

TEST_F(ModelLocationFiles, OpenerErrorsComeBackAsTheyAre) {
  ASSERT_TRUE(model_directories());
  shell("ALTER TABLE model_locations RENAME COLUMN directory TO folder");
  EXPECT_EQ(loaded(model_directories()), "State database is missing required columns in model_locations.");
  // The column is still renamed at this point, so the changed message shows that the version is
  // judged before the columns.
  shell("PRAGMA user_version = 2");
  EXPECT_EQ(loaded(model_directories()), "State database is newer than this build supports.");
}

TEST_F(ModelLocationFiles, RememberStoresTheCanonicalFolderAndReplacesIt) {
  const auto first = root_ / "first";
  const auto second = root_ / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  std::filesystem::create_directory_symlink(second, root_ / "link");

  ASSERT_TRUE(store().remember("m", root_ / "first" / ".." / "first"));
  EXPECT_EQ(loaded(store().load()), "m=" + first.string() + ";");
  ASSERT_TRUE(store().remember("m", root_ / "link"));
  // The stored path is the link's target, and a single line of output shows that the second call
  // replaced the row for m.
  EXPECT_EQ(shell("SELECT model_id, directory FROM model_locations"), "m|" + second.string() + "\n");

  {
    // A relative folder is stored in its absolute form.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    auto relative = store().remember("r", "first");
    // The working directory belongs to the whole process, so it is put back before the assertion,
    // which would leave the test early on failure.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(relative) << relative.error().to_string();
  }
  EXPECT_EQ(loaded(store().load()), "m=" + second.string() + ";r=" + first.string() + ";");

  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(store().remember("m", root_ / "file").error().to_string(), "Choose a folder for the model download.");
  auto missing = store().remember("m", root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Could not resolve the model download folder: No such file or directory.");
  // Both refused calls named m, and its earlier folder is still in place.
  EXPECT_EQ(loaded(store().load()), "m=" + second.string() + ";r=" + first.string() + ";");
}

}  // namespace
}  // namespace brask::config
