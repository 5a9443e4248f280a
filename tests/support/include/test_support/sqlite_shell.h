// The sqlite3 shell run on a database file, as a user would inspect it.
#pragma once

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/run_process.h"

namespace test_support {

// The shell's output for `sql` on the file; a failing shell throws.
inline std::string sqlite_shell(const std::string& path, const std::string& sql) {
  auto out = run_process({"sqlite3", "-batch", path}, {.input = sql});
  if (out.status != 0) throw std::runtime_error("sqlite3: " + out.err);
  return out.out;
}

// The file's schema lines in byte order (sqlite_sequence keeps the place it
// was first created in).
inline std::string sorted_schema(const std::string& path) {
  std::istringstream in(sqlite_shell(path, ".schema"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace test_support
