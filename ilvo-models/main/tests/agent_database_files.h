// What the agent database tests read of a data folder: files, run folders
// and the database through the sqlite3 shell.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/sqlite_shell.h"

namespace agent_database_files {

inline std::string shell(const std::filesystem::path& path, const std::string& sql) {
  return test_support::sqlite_shell(path, sql);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The run folders in the data folder's Recovery folder.
inline std::vector<std::filesystem::path> run_folders(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data / "Recovery", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) out.push_back(it->path());
  return out;
}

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

}  // namespace agent_database_files
