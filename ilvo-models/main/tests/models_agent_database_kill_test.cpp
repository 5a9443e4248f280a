// The built models agent killed (SIGKILL) at one step of the start that sets
// aside a file SQLite refuses and carries the rows its pages still hold
// (the test build's step switch: each write, truncate, sync and delete
// SQLite does, on both sides, and each recovery run point), then started
// twice more: each later start leaves what an unstopped start leaves.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/text/replace.h"
#include "refused_files.h"
#include "test_support/agent_database_files.h"
#include "test_support/run_process.h"

namespace {

namespace fs = std::filesystem;
using agent_database_files::files_in;
using agent_database_files::Home;
using agent_database_files::read_file;
using agent_database_files::shell;
using refused_files::refuse_page_size;
using refused_files::write_old_file;
using refused_files::write_refused_file;
using test_support::ProcessOptions;
using test_support::run_process;

constexpr std::string_view side_suffixes[] = {"", "-wal", "-shm"};

// `text` with every whole number that reads as a time since `since` (in
// seconds or milliseconds) written as <now>: the rows a start stamps with
// its own clock.
std::string clock_free(const std::string& text, std::time_t since) {
  const auto until = static_cast<std::uint64_t>(std::time(nullptr)) + 1;
  const auto from = static_cast<std::uint64_t>(since);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
      out += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string digits = text.substr(at, end - at);
    const std::uint64_t n = digits.size() <= 15 ? std::stoull(digits) : 0;
    const bool now = (n >= from && n <= until) || (n >= from * 1000 && n <= until * 1000 + 999);
    out += now ? "<now>" : digits;
    at = end;
  }
  return out;
}

// What a start leaves in a data home, written the same for every home: the
// run folders, their files, the report, the data folder's entries and
// every row of the live file (its own times as <now>; the default session
// profile, whose id is new at each start, by its name alone).
struct Left {
  std::size_t run_folders = 0;
  std::string run_files;
  std::string recovery_files;
  std::string data_files;
  std::string report;
  std::string rows;
  std::string checks;

  bool operator==(const Left&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Left& l) {
  return out << l.run_folders << " run folder(s): [" << l.run_files << "] Recovery: [" << l.recovery_files
             << "] Data: [" << l.data_files << "] checks: [" << l.checks << "] report " << l.report.size()
             << " bytes, rows " << l.rows.size() << " bytes";
}

Left left_in(const Home& h, std::time_t since) {
  Left l;
  const auto folders = h.run_folders();
  l.run_folders = folders.size();
  l.data_files = files_in(h.data());
  if (folders.size() != 1) return l;
  l.run_files = files_in(folders[0]);
  l.recovery_files = files_in(h.data() / "Recovery");
  kit::text::replace_all(l.recovery_files, folders[0].filename().string(), "<run>");
  const fs::path report = folders[0] / "report.json";
  if (fs::exists(report)) l.report = h.portable(read_file(report));
  std::istringstream dump(shell(h.database(), ".dump"));
  for (std::string line; std::getline(dump, line);)
    if (!line.starts_with("INSERT INTO session_profiles VALUES")) l.rows += clock_free(h.portable(line), since) + "\n";
  l.rows +=
      shell(h.database(), "SELECT group_concat(name, ' ') FROM (SELECT name FROM session_profiles ORDER BY name);");
  l.checks = shell(h.database(),
                   "SELECT count(*) FROM recovery_reports; PRAGMA integrity_check; PRAGMA foreign_key_check; "
                   "PRAGMA user_version;");
  return l;
}

// The kind of each step an unstopped start took, in order (step n is
// kinds[n - 1]).
std::vector<std::string> read_step_kinds(const fs::path& file) {
  std::vector<std::string> kinds;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) kinds.push_back(line);
  return kinds;
}

// The steps to kill at: every one of a short range; else the first and last
// few, the first and last step of each kind, the steps either side of each
// run point, and a seeded sample of the rest, `wanted` in all at least.
std::vector<std::uint64_t> steps_to_kill(const std::vector<std::string>& kinds, std::size_t wanted,
                                         std::uint32_t seed) {
  const std::uint64_t total = kinds.size();
  std::set<std::uint64_t> chosen;
  auto choose = [&](std::uint64_t n) {
    if (n >= 1 && n <= total) chosen.insert(n);
  };
  if (total <= wanted) {
    for (std::uint64_t n = 1; n <= total; ++n) choose(n);
    return {chosen.begin(), chosen.end()};
  }
  for (std::uint64_t n = 1; n <= 3; ++n) {
    choose(n);
    choose(total + 1 - n);
  }
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> first_and_last;
  for (std::uint64_t n = 1; n <= total; ++n) {
    const std::string_view kind = kinds[n - 1];
    first_and_last.try_emplace(kind, n, n).first->second.second = n;
    if (kind.starts_with("run point "))
      for (std::uint64_t near : {n - 1, n, n + 1}) choose(near);
  }
  for (const auto& [kind, steps] : first_and_last) {
    choose(steps.first);
    choose(steps.second);
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint64_t> any(1, total);
  while (chosen.size() < wanted) choose(any(random));
  return {chosen.begin(), chosen.end()};
}

class ModelsAgentDatabaseKill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ilvo-models-kill-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A home holding a copy of `made` and whichever of its side files exist.
  Home home_with(const std::string& name, const fs::path& made) {
    Home h{root_ / name / "share"};
    fs::remove_all(root_ / name);
    fs::create_directories(h.data());
    for (std::string_view suffix : side_suffixes) {
      const fs::path from = made.string() + std::string(suffix);
      if (fs::exists(from)) fs::copy_file(from, h.database().string() + std::string(suffix));
    }
    return h;
  }

  // One models agent that lists its providers, which opens the database:
  // the shipped program, or the test build with `env` when it has any.
  test_support::ProcessOutcome start(const Home& h, const std::map<std::string, std::string>& env = {}) {
    ProcessOptions options;
    options.input = std::string(refused_files::open_request);
    options.env = env;
    options.env["XDG_DATA_HOME"] = h.share.string();
    return run_process({env.empty() ? ILVO_MODELS_PROGRAM : ILVO_MODELS_TEST_SWITCHES_PROGRAM, "--models-agent",
                        "--keychain-service", "ilvo-test", "--models-directory", (root_ / "models").string()},
                       options);
  }

  test_support::ProcessOutcome start_with_file_limit(const Home& h, const std::string& blocks) {
    return refused_files::start_with_file_limit(h, root_ / "models", blocks);
  }

  // The same whose last transactions are still in its -wal: another program
  // committed them and was killed before it checkpointed, so the log and
  // its index stay beside the file. Gives the profiles' names (hex, by id)
  // the log committed.
  std::string make_refused_file_with_log(const fs::path& made) {
    write_old_file(made);
    if (HasFatalFailure()) return "";
    // In WAL mode already: the switch rewrites page 1 in the file itself.
    shell(made, "PRAGMA journal_mode = WAL;");
    refused_files::LogHolder holder;
    const bool ready = holder.start(made);
    holder.stop();
    if (!ready || !fs::exists(made.string() + "-wal")) return "";
    // Read from a copy whose page size is whole.
    const fs::path reading = root_ / "reading" / "copy.sqlite3";
    fs::create_directories(reading.parent_path());
    fs::copy_file(made, reading);
    fs::copy_file(made.string() + "-wal", reading.string() + "-wal");
    const std::string committed = shell(reading, profile_names);
    fs::remove_all(reading.parent_path());
    refuse_page_size(made);
    return committed;
  }

  // A fresh folder for the file as the user has it.
  fs::path made_path() {
    const fs::path made = root_ / "made" / "user.sqlite3";
    fs::remove_all(made.parent_path());
    fs::create_directories(made.parent_path());
    return made;
  }

  static constexpr const char* profile_names =
      "SELECT group_concat(hex(name), ' ') FROM (SELECT name FROM browser_profiles ORDER BY id);";

  fs::path root_;
};

TEST_F(ModelsAgentDatabaseKill, AStartKilledAtAnyStepOfACarryIsCompletedByTheNextStartAsIfUnstopped) {
  // `failed_first`: the start killed is the one after a start whose carry
  // failed (each file it wrote held to a size limit: a log that cannot grow
  // beside a report that still fits), which carries it then; or, with
  // `saved_since`, once something was saved in between, which gives the
  // carry up and says so.
  struct Variant {
    const char* name;
    bool with_log;
    bool failed_first;
    bool saved_since = false;
  } variants[] = {
      {"a file SQLite refuses", false, false},
      {"a file SQLite refuses whose last transactions are still in its -wal", true, false},
      {"a file SQLite refuses, whose carry failed at the start before", false, true},
      {"a file SQLite refuses, whose carry failed at the start before something was saved", false, true, true},
  };
  std::uint32_t seed = 0x5eed;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path made = made_path();
    std::string log_names;
    if (v.with_log) {
      log_names = make_refused_file_with_log(made);
      ASSERT_NE(log_names, "");
    } else {
      write_refused_file(made);
    }
    if (HasFatalFailure()) return;

    // The file size limit (in blocks of 512 bytes) at which a first start
    // carries nothing and leaves the folder marked for a later carry.
    std::string limit;
    auto fail_first = [&](const Home& h) {
      const auto out = start_with_file_limit(h, limit);
      ASSERT_EQ(out.status, 0) << out.err;
      ASSERT_EQ(h.run_folders().size(), 1u);
      ASSERT_TRUE(fs::exists(h.run_folders()[0] / "carry-failed")) << files_in(h.run_folders()[0]);
      if (v.saved_since)
        shell(h.database(), "INSERT INTO model_locations (model_id, directory) VALUES ('qwen3-0.6b', '/models');");
    };
    if (v.failed_first) {
      for (const char* blocks : {"512", "400", "600", "320", "700"}) {
        const Home probe = home_with("probe", made);
        (void)start_with_file_limit(probe, blocks);
        if (probe.run_folders().size() == 1 && fs::exists(probe.run_folders()[0] / "carry-failed")) {
          limit = blocks;
          break;
        }
      }
      ASSERT_NE(limit, "") << "no file size limit fails the carry alone";
    }

    // What a start that is not stopped leaves.
    const std::time_t since = std::time(nullptr);
    const Home twin = home_with("twin", made);
    if (v.failed_first) fail_first(twin);
    if (HasFatalFailure()) return;
    {
      const auto out = start(twin);
      ASSERT_EQ(out.status, 0) << out.err;
    }
    const Left expected = left_in(twin, since);
    ASSERT_EQ(expected.run_folders, 1u);
    ASSERT_NE(expected.report, "");
    ASSERT_EQ(expected.checks, "1\nok\n53\n");
    const auto counts =
        shell(twin.database(), "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM chat_messages;");
    if (v.saved_since) {
      // Not carried over what was saved, and the report no longer promises it.
      ASSERT_EQ(counts, shell(twin.database(), "SELECT 0; SELECT 0;"));
      EXPECT_NE(expected.report.find("held saved data first"), std::string::npos) << expected.report;
      EXPECT_EQ(expected.report.find("a later start carries them"), std::string::npos) << expected.report;
    } else {
      ASSERT_NE(counts, shell(twin.database(), "SELECT 1; SELECT 0;"));
    }
    // The log's rows are carried.
    if (v.with_log) {
      EXPECT_EQ(shell(twin.database(), profile_names), log_names);
    }

    // The test build, unstopped, counts its steps and leaves the same.
    const Home counted = home_with("counted", made);
    if (v.failed_first) fail_first(counted);
    if (HasFatalFailure()) return;
    {
      const auto out = start(counted, {{"ILVO_MODELS_COUNT_STEPS", (root_ / "steps").string()}});
      ASSERT_EQ(out.status, 0) << out.err;
    }
    EXPECT_EQ(left_in(counted, since), expected);
    const auto kinds = read_step_kinds(root_ / "steps");
    ASSERT_TRUE(std::ranges::count(kinds, "run point setting_aside") == (v.failed_first ? 0 : 1) &&
                std::ranges::count(kinds, "run point installed") == (v.saved_since ? 0 : 1))
        << kinds.size() << " steps";

    for (std::uint64_t at : steps_to_kill(kinds, 40, seed++)) {
      SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(kinds.size()) + ": " +
                   kinds[at - 1]);
      const Home user = home_with("user", made);
      if (v.failed_first) fail_first(user);
      if (HasFatalFailure()) return;
      const auto killed = start(user, {{"ILVO_MODELS_KILL_AT_STEP", std::to_string(at)}});
      ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
      Left previous;
      std::string previous_raw;
      for (int again = 1; again <= 2; ++again) {
        SCOPED_TRACE("start " + std::to_string(again) + " after the kill");
        const auto out = start(user);
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(out.out.find(R"("type":"error")"), std::string::npos) << out.out;
        const Left now = left_in(user, since);
        EXPECT_EQ(now, expected);
        EXPECT_EQ(now.report, expected.report);
        EXPECT_EQ(now.rows, expected.rows);
        // The second changes nothing the first left, in the same folder.
        const auto folders = user.run_folders();
        const std::string raw =
            (folders.empty() ? std::string() : folders[0].string()) + "\n" + shell(user.database(), ".dump");
        if (again == 2) {
          EXPECT_EQ(now, previous);
          EXPECT_EQ(raw, previous_raw);
        }
        previous = now;
        previous_raw = raw;
      }
    }
  }
}

// A file SQLite refuses with its log beside it, which no other program
// holds open: it is set aside with its log as the user had them, byte for
// byte (the report says they are kept unchanged), and the log's rows are
// carried.
TEST_F(ModelsAgentDatabaseKill, AFileSetAsideKeepsTheBytesOfItsLogAndTheFile) {
  const fs::path made = made_path();
  const std::string log_names = make_refused_file_with_log(made);
  ASSERT_NE(log_names, "");
  const std::string file = read_file(made), log = read_file(made.string() + "-wal");
  const Home user = home_with("user", made);
  const auto out = start(user);
  ASSERT_EQ(out.status, 0) << out.err;
  ASSERT_EQ(user.run_folders().size(), 1u);
  const fs::path kept = user.run_folders()[0] / "original.sqlite3";
  EXPECT_EQ(shell(user.database(), profile_names), log_names);
  EXPECT_TRUE(read_file(kept) == file) << "the file set aside differs from the user's";
  ASSERT_TRUE(fs::exists(kept.string() + "-wal")) << "the log is gone";
  EXPECT_TRUE(read_file(kept.string() + "-wal") == log) << "the log set aside differs from the user's";
}

}  // namespace
