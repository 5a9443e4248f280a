// What the agent database's process tests share: old files written by the
// fixture writer, the same made one SQLite refuses, a process that holds a
// file's log open, and a start of the built models agent held to a file
// size limit.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "test_support/agent_database_files.h"
#include "test_support/run_process.h"

namespace refused_files {

// The request that makes a models agent open its database.
inline constexpr std::string_view open_request = "{\"id\":\"1\",\"method\":\"providers.list\"}\n";

// A v45 file with `groups` groups and `messages` messages.
inline void write_old_file(const std::filesystem::path& path, const char* groups = "40", const char* messages = "80") {
  auto out = test_support::run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, "45", path.string(),
                                        "--clean", "--groups", groups, "--messages", messages});
  ASSERT_EQ(out.status, 0) << out.err;
}

// A page size that is no power of two: SQLite refuses the file, and its
// pages still hold every row.
inline void refuse_page_size(const std::filesystem::path& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(16);
  f.write("\x03\x07", 2);
}

// An old file as above, refused.
inline void write_refused_file(const std::filesystem::path& path, const char* groups = "40",
                               const char* messages = "80") {
  write_old_file(path, groups, messages);
  if (::testing::Test::HasFatalFailure()) return;
  refuse_page_size(path);
}

// A process that commits a rename of some profiles into the log of a file
// in WAL mode and holds the file open (never checkpointing it) until
// `stop`: the state another program that has the file open leaves it in.
struct LogHolder {
  int pid = 0;
  FILE* pipe = nullptr;
  // Whether it holds the file, its transactions committed.
  bool start(const std::filesystem::path& database) {
    pipe = ::popen(
        (std::string("exec /usr/bin/python3 ") + ILVO_AGENT_DB_HOLD_IN_LOG_SCRIPT + " " + database.string()).c_str(),
        "r");
    if (!pipe) return false;
    char line[128] = {}, word[32] = {};
    return std::fgets(line, sizeof line, pipe) != nullptr && std::sscanf(line, "%d %31s", &pid, word) == 2 &&
           std::string_view(word) == "ready";
  }
  void stop() {
    if (pid > 0) ::kill(pid, SIGKILL);
    pid = 0;
    if (pipe) ::pclose(pipe);
    pipe = nullptr;
  }
  ~LogHolder() { stop(); }
};

// The shipped models agent, opening `h`'s database, with each file it
// writes held to `blocks` of 512 bytes (SIGXFSZ ignored, so the write
// reports it).
inline test_support::ProcessOutcome start_with_file_limit(const agent_database_files::Home& h,
                                                          const std::filesystem::path& models,
                                                          const std::string& blocks) {
  test_support::ProcessOptions options;
  options.input = std::string(open_request);
  options.env["XDG_DATA_HOME"] = h.share.string();
  return test_support::run_process(
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + blocks + R"(; exec "$0" "$@")", ILVO_MODELS_PROGRAM,
       "--models-agent", "--keychain-service", "ilvo-test", "--models-directory", models.string()},
      options);
}

}  // namespace refused_files
