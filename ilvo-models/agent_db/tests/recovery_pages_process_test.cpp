// The built models agent opening agent databases damaged as a failing disk
// damages a file: a page that is not a leaf, the first page, a schema page,
// the header, a cut tail. Every row that an intact page held must come
// back, counted by an independent walk of the undamaged file's pages.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "damage_campaign.h"
#include "test_support/agent_database_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_process;

constexpr std::int64_t page_size = 4096;

using agent_database_files::run_folders;
using agent_database_files::shell;

// Random bytes over [from, to) of the file.
void scramble(const fs::path& path, std::int64_t from, std::int64_t to, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(from);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::int64_t first_number(const std::string& text) { return text.empty() ? 0 : std::stoll(text); }

class RecoveryPagesProcess : public agent_database_files::AgentHomeTest {
 protected:
  RecoveryPagesProcess() : AgentHomeTest("ilvo-pages-test-") {}

  // A file of `version` with enough rows that its large tables have
  // interior pages: 300 more groups (each with its sessions) and 600 more
  // messages. At 53 it is a 45 file the agent upgraded.
  void make_file(int version, const fs::path& out) {
    fs::remove_all(data());
    fs::create_directories(data());
    auto made = run_process({"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, std::to_string(std::min(version, 45)),
                             database().string(), "--clean", "--groups", "300", "--messages", "600"});
    ASSERT_EQ(made.status, 0) << made.err;
    if (version == 53) {
      ASSERT_TRUE(answered(start()));
      shell(database(), "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    ASSERT_EQ(shell(database(), "PRAGMA user_version;"), std::to_string(version) + "\n");
    fs::copy_file(database(), out, fs::copy_options::overwrite_existing);
    fs::remove_all(data());
  }

  std::string start() { return start_agent(ILVO_MODELS_PROGRAM); }

  // The first page of `name` of the kind dbstat calls `type` ("internal",
  // "leaf"), other than page 1.
  static std::int64_t page_of(const fs::path& file, const std::string& name, const std::string& type) {
    return first_number(shell(file, "SELECT pageno FROM dbstat WHERE name = '" + name + "' AND pagetype = '" + type +
                                        "' AND pageno > 1 ORDER BY pageno LIMIT 1;"));
  }
};

// Each kind of damage, in an old file and in a current one: every row on an
// intact page is kept (or set aside by a row rule and named), the file is
// sound, and a second start adds nothing.
TEST_F(RecoveryPagesProcess, EveryRowOnAnIntactPageIsKept) {
  enum class Damage { interior, first_page, cell_pointers, schema_leaf, page_size, cut };
  struct Case {
    const char* name;
    Damage damage;
    const char* table;  // whose interior page, for Damage::interior
  } cases[] = {
      {"browser_profiles interior", Damage::interior, "browser_profiles"},
      {"chat_messages interior", Damage::interior, "chat_messages"},
      {"workspace_sessions interior", Damage::interior, "workspace_sessions"},
      {"page 1 after the header", Damage::first_page, ""},
      {"page 1's cell pointers outside the page", Damage::cell_pointers, ""},
      {"a schema leaf", Damage::schema_leaf, ""},
      {"the header's page size", Damage::page_size, ""},
      {"the last page cut", Damage::cut, ""},
  };
  for (int version : {20, 45, 53}) {
    const fs::path undamaged = root_ / ("undamaged-" + std::to_string(version) + ".sqlite3");
    make_file(version, undamaged);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(version) + " " + c.name);
      fs::remove_all(data());
      fs::create_directories(data());
      fs::copy_file(undamaged, database());
      const auto pages = first_number(shell(undamaged, "PRAGMA page_count;"));
      std::int64_t damaged = 0;
      switch (c.damage) {
        case Damage::interior:
          damaged = page_of(undamaged, c.table, "internal");
          ASSERT_GT(damaged, 1);
          scramble(database(), (damaged - 1) * page_size, damaged * page_size, 1);
          break;
        case Damage::first_page:
          damaged = 1;
          scramble(database(), 100, page_size, 2);
          break;
        case Damage::cell_pointers: {
          damaged = 1;
          // Its header (an interior page's 12 bytes after the file's 100)
          // stays; every pointer after it points past the page.
          std::fstream f(database(), std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(112);
          const std::string past(64, '\xff');
          f.write(past.data(), static_cast<std::streamsize>(past.size()));
          break;
        }
        case Damage::schema_leaf:
          damaged = page_of(undamaged, "sqlite_schema", "leaf");
          ASSERT_GT(damaged, 1);
          scramble(database(), (damaged - 1) * page_size, damaged * page_size, 3);
          break;
        case Damage::page_size:
          damaged = 1;  // no row is on page 1; the rows of every page must stay
          scramble(database(), 16, 18, 4);
          break;
        case Damage::cut:
          damaged = pages;
          fs::resize_file(database(), static_cast<std::uintmax_t>((pages - 1) * page_size));
          break;
      }
      for (int run = 0; run < 2; ++run) {
        const auto answer = start();
        ASSERT_TRUE(answered(answer)) << answer;
        if (run == 0) {
          const auto folders = run_folders(data());
          ASSERT_EQ(folders.size(), 1u);
          auto check =
              run_process({"/usr/bin/python3", ILVO_AGENT_DB_INTACT_ROWS_SCRIPT, undamaged.string(),
                           std::to_string(damaged), database().string(), (folders[0] / "report.json").string()});
          EXPECT_EQ(check.status, 0) << check.out << check.err;
        }
      }
      EXPECT_EQ(shell(database(), "PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version;"),
                "ok\n53\n");
      // The second start found the file current: no further run.
      EXPECT_EQ(run_folders(data()).size(), 1u);
    }
  }
}

// An id that the damaged file held is never handed out again, even when the
// counters' page and the path to the highest profiles are both damaged.
TEST_F(RecoveryPagesProcess, NoIdOfTheSourceIsHandedOutAgain) {
  const fs::path undamaged = root_ / "undamaged.sqlite3";
  make_file(53, undamaged);
  fs::create_directories(data());
  fs::copy_file(undamaged, database());
  const auto highest = first_number(shell(undamaged, "SELECT max(id) FROM browser_profiles;"));
  ASSERT_GT(highest, 300);
  for (const auto& [name, type] : {std::pair{"sqlite_sequence", "leaf"}, std::pair{"browser_profiles", "internal"}}) {
    const auto page = page_of(undamaged, name, type);
    ASSERT_GT(page, 1) << name;
    scramble(database(), (page - 1) * page_size, page * page_size, 5);
  }
  const auto answer = start();
  ASSERT_TRUE(answered(answer)) << answer;
  // The next profile takes the next number of the counter.
  shell(database(),
        "CREATE TEMP TABLE p AS SELECT * FROM browser_profiles WHERE id = (SELECT max(id) FROM browser_profiles);"
        "UPDATE p SET id = NULL, session_id = 'Group-new', name = 'New profile';"
        "INSERT INTO browser_profiles SELECT * FROM p;");
  EXPECT_EQ(shell(database(),
                  "SELECT max(id) > " + std::to_string(highest) + " FROM browser_profiles WHERE name = 'New profile';"),
            "1\n");
}

// A file in WAL mode whose last transactions are still in its log, as
// another program that holds it open leaves it (no checkpoint on close),
// when its header is damaged: SQLite refuses the file (its log does not hold
// page 1), and what the log committed (rows renamed, messages deleted) is
// what comes back, not the older pages of the file itself.
TEST_F(RecoveryPagesProcess, TheLogOfAFileSetAsideIsRead) {
  const fs::path undamaged = root_ / "undamaged.sqlite3";
  make_file(53, undamaged);
  fs::create_directories(data());
  fs::copy_file(undamaged, database());
  FILE* holder = ::popen((std::string("exec /usr/bin/python3 ") + ILVO_AGENT_DB_HOLD_IN_LOG_SCRIPT + " " +
                          database().string() + " --delete-messages-every 50")
                             .c_str(),
                         "r");
  ASSERT_NE(holder, nullptr);
  char line[128] = {}, word[32] = {};
  int pid = 0;
  const bool said = std::fgets(line, sizeof line, holder) != nullptr && std::sscanf(line, "%d %31s", &pid, word) == 2;
  const bool ready = said && std::string_view(word) == "ready";
  // Killed, so that it neither checkpoints nor ends its hold before the start is over.
  auto stop_holder = [&] {
    if (pid > 0) ::kill(pid, SIGKILL);
    pid = 0;
    if (holder) ::pclose(holder);
    holder = nullptr;
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{stop_holder};
  ASSERT_TRUE(ready) << line;

  // The state the log committed, as one file of the same pages.
  const fs::path expected = root_ / "expected.sqlite3";
  fs::copy_file(database(), expected);
  fs::copy_file(database().string() + "-wal", expected.string() + "-wal");
  shell(expected, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
  // Names compare without case; instr does not.
  const std::string renamed = "SELECT count(*) FROM browser_profiles WHERE instr(name, 'BULK') > 0;";
  const std::string messages = "SELECT group_concat(id, ' ') FROM (SELECT id FROM chat_messages ORDER BY id);";
  ASSERT_NE(shell(expected, renamed), shell(undamaged, renamed));
  ASSERT_NE(shell(expected, messages), shell(undamaged, messages));

  scramble(database(), 16, 18, 4);  // the page size: SQLite refuses the file
  const auto answer = start();
  stop_holder();
  ASSERT_TRUE(answered(answer)) << answer;
  const auto folders = run_folders(data());
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_TRUE(fs::exists(folders[0] / "original.sqlite3-wal"));
  auto check = run_process({"/usr/bin/python3", ILVO_AGENT_DB_INTACT_ROWS_SCRIPT, expected.string(), "1",
                            database().string(), (folders[0] / "report.json").string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(shell(database(), renamed), shell(expected, renamed));
  EXPECT_EQ(shell(database(), messages), shell(expected, messages));
  EXPECT_EQ(shell(database(), "PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version;"), "ok\n53\n");
}

// The salvage campaign's damage, through the built agent, against the
// undamaged file: every live row of a recovery table is the file's row of
// that table and id, no deleted row is live, every row of the file is live
// or named by the report (a quarantined record, or inside a stretch of
// rowids it names), the file is sound, and a second start adds no report.
TEST_F(RecoveryPagesProcess, SeededDamageKeepsOnlyTheFilesRowsAndNamesEveryRowItLoses) {
  namespace dc = ilvo::models::recovery::damage_campaign;
  using ilvo::models::recovery::RowValues;
  // A row's key as the report names a record: its id, else its session id,
  // else its rowid.
  auto key_of = [](const RowValues& row, std::int64_t rowid) -> std::string {
    for (const char* column : {"id", "session_id"})
      if (auto it = row.find(column); it != row.end()) {
        if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
        if (const auto* s = std::get_if<std::string>(&it->second)) return "\"" + *s + "\"";
      }
    return "rowid " + std::to_string(rowid);
  };
  std::size_t kept = 0, asked = 0;
  for (auto [version, secure_delete] :
       {std::pair{20, false}, std::pair{20, true}, std::pair{53, false}, std::pair{53, true}}) {
    const auto s = dc::make_source(root_ / "sources", version, secure_delete);
    // The undamaged file as the agent leaves it after a start of its own
    // (its upgrade, the log it prunes, the rows and stamps it writes at
    // every start): what the undamaged file's rows are once live.
    std::map<std::string, std::map<std::string, RowValues>> opened;
    {
      fs::remove_all(data());
      fs::create_directories(data());
      {
        std::ofstream f(database(), std::ios::binary);
        f.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
      }
      ASSERT_TRUE(answered(start()));
      auto db = dc::connect(database().string());
      for (const auto& table : dc::tables_of(db))
        for (const auto& [rowid, row] : dc::rows_of(db, table)) opened[table].emplace(key_of(row, rowid), row);
    }
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      const auto d = dc::damage(s, seed * 7919 + static_cast<std::uint32_t>(version));
      SCOPED_TRACE(s.name + ", seed " + std::to_string(seed) + ": " + d.what);
      fs::remove_all(data());
      fs::create_directories(data());
      {
        std::ofstream f(database(), std::ios::binary);
        f.write(d.bytes.data(), static_cast<std::streamsize>(d.bytes.size()));
      }
      const auto answer = start();
      ASSERT_TRUE(answered(answer)) << answer;
      // What the report names, one line per issue: action, table, id (JSON)
      // and reason (a field's name, for an issue of a field), tab-separated.
      std::map<std::string, std::set<std::string>> quarantined;
      std::map<std::string, std::vector<ilvo::models::recovery::UnreadableRows>> stretches;
      std::set<std::string> whole_tables, reset;
      std::istringstream issues(shell(
          database(),
          "SELECT json_extract(value, '$.action') || char(9) || json_extract(value, '$.table') ||"
          " char(9) || json_quote(json_extract(value, '$.id')) || char(9) ||"
          " iif(json_extract(value, '$.action') IN ('reset_field', 'quarantined_field'), json_extract(value, "
          "'$.field'), json_extract(value, '$.reason')) FROM recovery_reports, json_each(report_json, '$.issues');"));
      for (std::string line; std::getline(issues, line);) {
        std::istringstream fields(line);
        std::string action, table, id, reason;
        std::getline(fields, action, '\t');
        std::getline(fields, table, '\t');
        std::getline(fields, id, '\t');
        std::getline(fields, reason);
        if (action == "quarantined_table") whole_tables.insert(table);
        if (action == "quarantined_field") reset.insert(table + "\t*\t" + reason);
        // A field's issue names the field in the reason's place.
        if (action == "reset_field") reset.insert(table + "\t" + id + "\t" + reason);
        // A run that names anything moves the workspace's revision on.
        reset.insert("workspace\t1\trevision");
        if (action != "quarantined_record") continue;
        if (id != "null") {
          quarantined[table].insert(id);
          continue;
        }
        ilvo::models::recovery::UnreadableRows stretch;
        long long after = 0, before = 0;
        if (std::sscanf(reason.c_str(), "Rows after rowid %lld and before rowid %lld", &after, &before) == 2) {
          stretch.after = after;
          stretch.before = before;
        } else if (std::sscanf(reason.c_str(), "Rows after rowid %lld", &after) == 1) {
          stretch.after = after;
        } else if (std::sscanf(reason.c_str(), "Rows before rowid %lld", &before) == 1) {
          stretch.before = before;
        }
        stretches[table].push_back(stretch);
      }
      {
        auto live_db = dc::connect(database().string());
        for (const auto& [table, source_rows] : s.rows) {
          // The report table holds the run's own report.
          if (!ilvo::models::recovery::is_recovery_table(table) || table == "recovery_reports" ||
              whole_tables.contains(table))
            continue;
          SCOPED_TRACE(table);
          const auto& own = opened[table];
          std::map<std::string, const RowValues*> by_key;
          for (const auto& [rowid, row] : source_rows) by_key.emplace(key_of(row, rowid), &row);
          const auto deleted = s.deleted.find(table);
          std::set<std::string> live_keys;
          int faults = 0;
          for (const auto& [rowid, row] : dc::rows_of(live_db, table)) {
            const auto key = key_of(row, rowid);
            live_keys.insert(key);
            auto it = by_key.find(key);
            auto made = own.find(key);
            if (it == by_key.end()) {
              // A row the agent writes at every start is no row of the file.
              if (made == own.end() && faults++ < 3)
                ADD_FAILURE() << key
                              << (deleted != s.deleted.end() && deleted->second.contains(rowid)
                                      ? ": a deleted row is live"
                                      : ": a live row the file never held");
              continue;
            }
            // Columns the agent's own start leaves as the file had them.
            for (const auto& [column, value] : *it->second) {
              if (made == own.end() || !made->second.contains(column) || made->second.at(column) != value ||
                  reset.contains(table + "\t" + key + "\t" + column) || reset.contains(table + "\t*\t" + column))
                continue;
              if (auto v = row.find(column); v != row.end() && v->second != value && faults++ < 3)
                ADD_FAILURE() << key << ": column " << column << " differs";
            }
          }
          for (const auto& [rowid, row] : source_rows) {
            const auto key = key_of(row, rowid);
            // A row the agent's start on the undamaged file drops (the
            // pruned log) is not asked for.
            if (!own.contains(key)) continue;
            ++asked;
            if (live_keys.contains(key)) ++kept;
            if (live_keys.contains(key) || quarantined[table].contains(key) || dc::named(stretches[table], rowid))
              continue;
            if (faults++ < 3) ADD_FAILURE() << key << " (rowid " << rowid << ") lost and named nowhere";
          }
        }
      }
      EXPECT_EQ(shell(database(), "PRAGMA integrity_check;"), "ok\n");
      const auto reports = shell(database(), "SELECT count(*) FROM recovery_reports;");
      ASSERT_TRUE(answered(start()));
      EXPECT_EQ(shell(database(), "SELECT count(*) FROM recovery_reports;"), reports);
    }
  }
  // Most rows come back (the salvage keeps more; rows referring to lost
  // ones are set aside after it), so the checks above saw rows to check.
  EXPECT_GT(kept, asked / 2) << kept << " of " << asked << " rows kept";
}

}  // namespace
