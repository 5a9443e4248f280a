// Older and damaged databases written by the fixture generator, prepared as
// the first opening of a process prepares them, and checked with the sqlite3
// shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_db_support.h"
#include "ilvo/models/recovery/integrity.h"
#include "ilvo/models/recovery/prepare.h"
#include "ilvo/models/recovery/report.h"
#include "ilvo/models/recovery/run.h"
#include "kit/json/reader.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
using namespace agent::testing;

constexpr const char* health = "PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version;";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> run_folders(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data / "Recovery", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) out.push_back(it->path());
  return out;
}

kit::json::Value parse(const std::string& text) {
  kit::json::Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) throw std::runtime_error(e.message);
  return v;
}

std::string prepare_file(const fs::path& path) {
  auto db = connect(path.string());
  auto r = prepare_database(db, path);
  return r ? "ok" : r.error().render_for_stderr();
}

class RecoveryFixture : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return fs::path(dir.file("Data")); }
  fs::path database() const { return data() / "ilvo-data.sqlite3"; }
  void SetUp() override { fs::create_directories(data()); }
};

TEST_F(RecoveryFixture, EveryVersionRecoversCleanly) {
  const auto fresh = dir.file("new.sqlite3");
  {
    auto db = connect(fresh);
    ASSERT_TRUE(agent::migrate_schema(db, fresh));
  }
  const auto expected = shell(fresh, ".schema");
  for (int version = 3; version <= 52; ++version) {
    SCOPED_TRACE(version);
    fs::remove_all(data());
    fs::create_directories(data());
    make_fixture(version, database().string(), {"--clean"});
    ASSERT_EQ(prepare_file(database()), "ok");
    EXPECT_EQ(shell(database().string(), health), "ok\n53\n");
    const auto folders = run_folders(data());
    ASSERT_EQ(folders.size(), 1u);
    const auto report = parse(read_file(folders[0] / "report.json"));
    EXPECT_EQ(report.find("issues")->as_array().size(), 0u) << read_file(folders[0] / "report.json");
    EXPECT_FALSE(fs::exists(data() / "Recovery" / "preserve-browser-storage"));
    EXPECT_EQ(shell((folders[0] / "original.sqlite3").string(), "PRAGMA user_version;"),
              std::to_string(version) + "\n");
  }
}

}  // namespace
}  // namespace ilvo::models::recovery
