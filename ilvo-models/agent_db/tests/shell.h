// Runs a shell command for a test and returns what it wrote on standard
// output; the exit status is kept for the caller to check.
#pragma once

#include <cstdio>
#include <string>

namespace ilvo::models::testing {

struct ShellResult {
  int status = -1;
  std::string out;
};

inline ShellResult shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace ilvo::models::testing
