// What the agent database tests read of a data folder (files, run folders
// and the database through the sqlite3 shell), a user's data home, and a
// fixture that gives each test a data home of its own and starts the built
// models agent in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/text/replace.h"
#include "test_support/read_file.h"
#include "test_support/run_process.h"
#include "test_support/sqlite_shell.h"

namespace agent_database_files {

inline std::string shell(const std::filesystem::path& path, const std::string& sql) {
  return test_support::sqlite_shell(path, sql);
}

using test_support::read_file;

// The run folders in the data folder's Recovery folder.
inline std::vector<std::filesystem::path> run_folders(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data / "Recovery", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) out.push_back(it->path());
  return out;
}

// One user's data home.
struct Home {
  std::filesystem::path share;
  std::filesystem::path data() const { return share / "Ilvo" / "Data"; }
  std::filesystem::path database() const { return data() / "ilvo-data.sqlite3"; }
  std::vector<std::filesystem::path> run_folders() const { return agent_database_files::run_folders(data()); }
  // The report of the one run folder, its paths written as the same words
  // for every home.
  std::string portable(std::string report) const {
    const auto folders = run_folders();
    if (folders.size() != 1) return "";
    kit::text::replace_all(report, folders[0].string(), "<run>");
    kit::text::replace_all(report, data().string(), "<data>");
    return report;
  }
};

// The names of a folder's entries, sorted, joined with spaces.
inline std::string files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// A data home under the temporary folder, named for the test, removed after
// it; `start_agent` runs the models agent there for one providers listing
// (which opens the database) and returns its answer line.
class AgentHomeTest : public ::testing::Test {
 protected:
  explicit AgentHomeTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(data());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path data() const { return root_ / "share" / "Ilvo" / "Data"; }
  std::filesystem::path database() const { return data() / "ilvo-data.sqlite3"; }

  std::string start_agent(const std::string& program) {
    test_support::ProcessOptions options;
    options.input = R"({"id":"1","method":"providers.list"})"
                    "\n";
    options.env["XDG_DATA_HOME"] = (root_ / "share").string();
    auto out = test_support::run_process({program, "--models-agent", "--keychain-service", "ilvo-test",
                                          "--models-directory", (root_ / "models").string()},
                                         options);
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }

  static bool answered(const std::string& line) { return line.find(R"("type":"error")") == std::string::npos; }

  std::filesystem::path root_;

 private:
  std::string prefix_;
};

}  // namespace agent_database_files
