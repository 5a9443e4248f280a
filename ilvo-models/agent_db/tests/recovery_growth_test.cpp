// A rebuild grows with the workspace, not with its square: four times the
// projects cost at most about five times the work. Work is the processor
// time of the thread that prepares the file (no disk waits, no other
// process), the least of two runs, compared within one run of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ilvo/models/recovery/prepare.h"
#include "recovery_support.h"
#include "test_support/thread_cpu.h"

namespace ilvo::models::recovery {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Overwrites the middle leaf page of `table` with one repeated byte.
void damage_a_leaf(const fs::path& path, const std::string& table) {
  const std::string leaves = "FROM dbstat WHERE name = '" + table + "' AND pagetype = 'leaf'";
  const auto page = std::stoll(shell(path.string(), "SELECT pageno " + leaves + " ORDER BY pageno LIMIT 1 OFFSET " +
                                                        "(SELECT count(*) / 2 " + leaves + ");"));
  const auto size = std::stoll(shell(path.string(), "PRAGMA page_size;"));
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * size);
  const std::string garbage(static_cast<std::size_t>(size), '\xa5');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

struct Case {
  const char* name;
  int version;                     // of the fixture
  std::vector<std::string> extra;  // fixture options besides --projects
  int projects;                    // the small size; the large one is four times it
  bool upgrade_first;              // brought to the current version before the damage
  std::string damage_sql;          // run on the file, or
  const char* damaged_table;       // whose middle leaf page is overwritten
};

class RecoveryGrowth : public ::testing::Test {
 protected:
  TempDir dir;

  // The file of one case at one size, ready to be prepared.
  fs::path make(const Case& c, int projects) {
    const fs::path folder = fs::path(dir.file(std::string(c.name) + "-" + std::to_string(projects)));
    fs::create_directories(folder / "Data");
    const fs::path path = folder / "Data" / "ilvo-data.sqlite3";
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--clean", "--projects", std::to_string(projects)});
    make_fixture(c.version, path.string(), extra);
    if (c.upgrade_first) {
      auto db = connect(path.string());
      EXPECT_TRUE(prepare_database(db, path));
      EXPECT_TRUE(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
      fs::remove_all(folder / "Data" / "Recovery");
    }
    if (!c.damage_sql.empty()) shell(path.string(), c.damage_sql);
    if (c.damaged_table) damage_a_leaf(path, c.damaged_table);
    return path;
  }

  // The least processor time of two preparations of fresh copies of `pristine`.
  double prepare_seconds(const fs::path& pristine) {
    double best = 1e300;
    for (int run = 0; run < 2; ++run) {
      const fs::path data = pristine.parent_path().parent_path() / ("run" + std::to_string(run)) / "Data";
      fs::remove_all(data.parent_path());
      fs::create_directories(data);
      const fs::path path = data / "ilvo-data.sqlite3";
      fs::copy_file(pristine, path);
      auto db = connect(path.string());
      const double start = test_support::thread_cpu_seconds();
      auto prepared = prepare_database(db, path);
      best = std::min(best, test_support::thread_cpu_seconds() - start);
      EXPECT_TRUE(prepared) << prepared.error().render_for_stderr();
      EXPECT_EQ(shell(path.string(), health), "ok\n53\n");
      // A rebuild, which is what grew with the square: the report names what it set aside.
      const auto folders = run_folders_in(data);
      EXPECT_EQ(folders.size(), 1u);
      if (folders.size() == 1) {
        EXPECT_GT(parse_json(read_file(folders[0] / "report.json")).find("issues")->as_array().size(), 0u);
      }
    }
    return best;
  }
};

TEST_F(RecoveryGrowth, FourTimesTheProjectsCostAboutFourTimesTheWork) {
  const Case cases[] = {
      {"refused project at 47",
       47,
       {},
       200,
       false,
       "UPDATE workspace SET projects_json = replace(projects_json, '\"proj-a\"', '\"proj a\"');",
       nullptr},
      {"damaged workspace_sessions leaf at 53", 52, {}, 200, true, "", "workspace_sessions"},
      {"damaged chat_messages leaf, project chats of 50 messages",
       52,
       {"--chats", "50"},
       40,
       true,
       "",
       "chat_messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double small = prepare_seconds(make(c, c.projects));
    const double large = prepare_seconds(make(c, 4 * c.projects));
    RecordProperty(std::string(c.name) + " small", std::to_string(small));
    RecordProperty(std::string(c.name) + " large", std::to_string(large));
    EXPECT_LT(large, 5.5 * small) << small << " s, then " << large << " s";
  }
}

}  // namespace
}  // namespace ilvo::models::recovery
