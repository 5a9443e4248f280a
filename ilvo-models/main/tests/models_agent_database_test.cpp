// The built models agent opening agent databases that older builds left, as
// after an update: files from the fixture writer, each result read with the
// sqlite3 shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/agent_database_files.h"
#include "test_support/run_process.h"
#include "test_support/sqlite_shell.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::run_process;

using agent_database_files::files_in;
using agent_database_files::read_file;
using agent_database_files::run_folders;
using agent_database_files::shell;

std::string sorted_schema(const fs::path& path) { return test_support::sorted_schema(path); }

constexpr std::string_view health = "PRAGMA integrity_check; PRAGMA foreign_key_check; PRAGMA user_version;";

// Every table's rows, columns in name order, with the times a fingerprint
// refresh stamps and the sticky sessions old Oxylabs proxies draw left out
// (both differ between any two runs), and what the agent's start changes
// besides: the request log it prunes and the Default profile it adds. Read
// from a copy, which is changed.
std::string content(const fs::path& path) {
  const fs::path copy = path.string() + ".content";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  shell(copy,
        "UPDATE browser_profiles SET fingerprint_updated_at = NULL, proxy_session_id = CASE WHEN proxy_session_id "
        "LIKE 'ilvo%' THEN 'fresh' ELSE proxy_session_id END, proxy_session_state_json = CASE WHEN proxy_session_id "
        "LIKE 'ilvo%' THEN '{}' ELSE proxy_session_state_json END; DELETE FROM session_profiles WHERE name = "
        "'Default'; DELETE FROM events; DELETE FROM requests;");
  std::istringstream tables(shell(copy,
                                  "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "AND name <> 'recovery_reports' ORDER BY name;"));
  std::string sql;
  for (std::string table; std::getline(tables, table);) {
    auto names = shell(copy, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" + table +
                                 "') ORDER BY name);");
    names.pop_back();
    sql += "SELECT '" + table + "'," + names + " FROM " + table + " ORDER BY 2;\n";
  }
  auto out = shell(copy, sql);
  fs::remove(copy);
  return out;
}

class ModelsAgentDatabase : public agent_database_files::AgentHomeTest {
 protected:
  ModelsAgentDatabase() : AgentHomeTest("ilvo-models-db-test-") {}

  void make_fixture(int version, const fs::path& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", ILVO_AGENT_DB_FIXTURE_SCRIPT, std::to_string(version),
                                  path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto out = run_process(argv);
    ASSERT_EQ(out.status, 0) << out.err;
  }

  // One models agent that lists its providers (which opens the database)
  // and ends; its answer line.
  std::string list_providers() { return start_agent(ILVO_MODELS_PROGRAM); }

  // The report.json of the one run folder ("" unless there is exactly one).
  std::string the_report() const {
    const auto folders = run_folders(data());
    EXPECT_EQ(folders.size(), 1u);
    return folders.size() == 1 ? read_file(folders[0] / "report.json") : "";
  }

  // Overwrites page `page` (from 1) of the file with one repeated byte.
  static void overwrite_page(const fs::path& path, std::int64_t page) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * 4096);
    const std::string garbage(4096, '\xa5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
};

// A clean file of every older version takes the migration of a copy: the
// installed rows are the in-place ladder's, every column included, the
// report names no issue and no storage marker is left.
TEST_F(ModelsAgentDatabase, CleanOldFilesInstallTheMigratedCopy) {
  ASSERT_TRUE(answered(list_providers()));
  const auto expected = sorted_schema(database());
  for (int version = 3; version <= 52; ++version) {
    SCOPED_TRACE(version);
    fs::remove_all(data());
    fs::create_directories(data());
    make_fixture(version, database(), {"--clean"});
    const fs::path ladder = root_ / "ladder.sqlite3";
    fs::copy_file(database(), ladder, fs::copy_options::overwrite_existing);
    auto migrated = run_process({ILVO_AGENT_DB_MIGRATE_TOOL, ladder.string()});
    ASSERT_EQ(migrated.status, 0) << migrated.err;

    const auto answer = list_providers();
    ASSERT_TRUE(answered(answer)) << answer;
    EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
    EXPECT_EQ(sorted_schema(database()), expected);
    EXPECT_EQ(content(database()), content(ladder));
    const auto folders = run_folders(data());
    ASSERT_EQ(folders.size(), 1u);
    const auto report = read_file(folders[0] / "report.json");
    EXPECT_NE(report.find(R"("issues": [])"), std::string::npos) << report;
    EXPECT_FALSE(fs::exists(data() / "Recovery" / "preserve-browser-storage"));
    // The backup is one self-contained file.
    EXPECT_EQ(files_in(folders[0]), "original.sqlite3 report.json");
  }
}

// What only the migration of a copy carries: a version-41 group takes the
// asset cache of the session profile it was made from (a rebuild would give
// it the default, disabled one).
TEST_F(ModelsAgentDatabase, AnOldGroupKeepsItsSessionProfilesAssetCache) {
  make_fixture(41, database(), {"--clean"});
  shell(database(),
        R"(UPDATE session_profiles SET asset_cache_json = '{"is_enabled":true,"maximum_size_bytes":268435456}')"
        " WHERE name = 'Work';");
  const auto answer = list_providers();
  ASSERT_TRUE(answered(answer)) << answer;
  EXPECT_EQ(shell(database(),
                  "SELECT asset_cache_profile_id, json_extract(asset_cache_json, '$.is_enabled'), "
                  "json_extract(asset_cache_json, '$.maximum_size_bytes') FROM browser_profiles WHERE id = 1;"),
            "0a7d6c1e-0000-4000-8000-00000000000a|1|268435456\n");
  const auto report = the_report();
  EXPECT_NE(report.find(R"("issues": [])"), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(data() / "Recovery" / "preserve-browser-storage"));
}

// One stored value that cannot be carried never blocks a start: it stays in
// the backup and every other row opens, at this start and the next.
TEST_F(ModelsAgentDatabase, AValueThatCannotBeCarriedIsSetAside) {
  struct Case {
    const char* name;
    int version;
    std::string change;  // run on the fixture by the sqlite3 shell
    std::string check;   // run on the result; its output must be "1"
  } cases[] = {
      // A number past the last one SQLite can count to, and the last one
      // itself before a tab without a number: the sequence would be full.
      {"session numbers the sequence cannot follow", 39,
       R"(UPDATE workspace_sessions SET page_tabs_json = '{"pageTabs":[{"id":"a","sessionNumber":1e30},)"
       R"({"id":"b","sessionNumber":9223372036854775807},{"id":"c"}],"selectedPageTabID":"c"}')"
       " WHERE session_id = 'Session1';",
       "INSERT INTO browser_sessions (group_id, created_at) VALUES (1, 0); "
       "SELECT max(id) < 9007199254740992 AND count(*) = 5 FROM browser_sessions;"},
      // A project id the project rules refuse: the project stays out and its
      // group falls back to the default project.
      {"a project id with a space", 47,
       "UPDATE workspace SET projects_json = replace(projects_json, '\"proj-a\"', '\"proj a\"');",
       "SELECT (SELECT group_concat(id) FROM projects) = 'ProjectDefault' AND "
       "(SELECT project_id FROM browser_profiles WHERE id = 1) = 'ProjectDefault';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    make_fixture(c.version, database(), {"--clean"});
    shell(database(), c.change);
    for (int start = 0; start < 2; ++start) {
      const auto answer = list_providers();
      EXPECT_TRUE(answered(answer)) << answer;
    }
    EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
    EXPECT_EQ(shell(database(), c.check), "1\n");
  }
}

TEST_F(ModelsAgentDatabase, ASetAsideProjectIsNamedInTheReport) {
  make_fixture(47, database(), {"--clean"});
  shell(database(), "UPDATE workspace SET projects_json = replace(projects_json, '\"proj-a\"', '\"proj a\"');");
  const auto answer = list_providers();
  ASSERT_TRUE(answered(answer)) << answer;
  const auto folders = run_folders(data());
  ASSERT_EQ(folders.size(), 1u);
  const auto report = read_file(folders[0] / "report.json");
  EXPECT_NE(report.find(R"("table": "projects",)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("id": "proj a",)"), std::string::npos) << report;
  EXPECT_EQ(shell(folders[0] / "original.sqlite3", "SELECT instr(projects_json, '\"proj a\"') > 0 FROM workspace;"),
            "1\n");
}

// From 48 projects are rows: a project row the rules refuse stays in the
// backup, and its groups, with their sessions and chats, move to the
// default project instead of following it out.
TEST_F(ModelsAgentDatabase, AGroupOfASetAsideProjectRowMovesToTheDefaultProject) {
  make_fixture(48, database(), {"--clean"});
  shell(database(),
        "PRAGMA foreign_keys = OFF; DROP TRIGGER browser_project_update; "
        "UPDATE projects SET id = 'proj a' WHERE id = 'proj-a'; "
        "UPDATE browser_profiles SET project_id = 'proj a' WHERE project_id = 'proj-a';");
  const auto answer = list_providers();
  ASSERT_TRUE(answered(answer)) << answer;
  EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
  EXPECT_EQ(shell(database(),
                  "SELECT (SELECT group_concat(id) FROM projects), "
                  "(SELECT group_concat(id || ':' || project_id) FROM browser_profiles WHERE name <> 'Default'), "
                  "(SELECT count(*) FROM browser_sessions WHERE group_id = 1), "
                  "(SELECT count(*) FROM chat_messages);"),
            "ProjectDefault|1:ProjectDefault,2:ProjectDefault|2|1\n");
  const auto report = the_report();
  EXPECT_NE(report.find(R"("table": "projects",)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("field": "project_id",)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("action": "reset_field",)"), std::string::npos) << report;
  EXPECT_EQ(report.find(R"("table": "browser_profiles",
      "id": 1,
      "action": "quarantined_record")"),
            std::string::npos)
      << report;
}

// The browser starts the models agent and the runtime together after an
// update: both open the old file at once. One upgrades it, the other waits
// and opens the upgraded file.
TEST_F(ModelsAgentDatabase, TwoAgentsOpeningOneOldFileTogether) {
  make_fixture(45, database(), {"--clean", "--groups", "3000"});
  std::string answers[2];
  {
    std::jthread first([&] { answers[0] = list_providers(); });
    std::jthread second([&] { answers[1] = list_providers(); });
  }
  for (const auto& answer : answers) EXPECT_TRUE(answered(answer)) << answer;
  EXPECT_EQ(run_folders(data()).size(), 1u);
  EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
}

// A backup that fails part-way (here the file size limit) leaves neither
// the partial backup nor its run folder; the live file is unchanged.
TEST_F(ModelsAgentDatabase, AFailedBackupLeavesNothing) {
  make_fixture(45, database(), {"--clean", "--groups", "3000"});
  ASSERT_GT(fs::file_size(database()), 1024u * 1024u);
  const auto before = shell(database(), ".dump");
  ProcessOptions options;
  options.input = R"({"id":"1","method":"providers.list"})"
                  "\n";
  options.env["XDG_DATA_HOME"] = (root_ / "share").string();
  // A write past 512 KiB fails (SIGXFSZ ignored, so the write reports it).
  const std::string command = std::string("trap '' XFSZ; ulimit -f 1024; exec '") + ILVO_MODELS_PROGRAM +
                              "' --models-agent --keychain-service ilvo-test --models-directory '" +
                              (root_ / "models").string() + "'";
  auto out = run_process({"/bin/sh", "-c", command}, options);
  EXPECT_EQ(out.status, 0) << out.err;
  // The backup is what failed: its folder was made and is gone again.
  EXPECT_TRUE(fs::is_directory(data() / "Recovery"));
  EXPECT_TRUE(fs::is_empty(data() / "Recovery"));
  EXPECT_NE(out.out.find(R"("type":"error")"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Database recovery could not complete: "), std::string::npos) << out.out;
  EXPECT_TRUE(out.out.find("disk I/O error") != std::string::npos ||
              out.out.find("database or disk is full") != std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("Check available disk space, permissions, and other database users"), std::string::npos)
      << out.out;
  EXPECT_EQ(shell(database(), ".dump"), before);
}

// An operating-system error names the file it concerns, and a cause that is
// not the disk sends no one to free space.
TEST_F(ModelsAgentDatabase, AFolderErrorNamesTheFolder) {
  make_fixture(45, database(), {"--clean"});
  { std::ofstream(data() / "Recovery") << "not a folder"; }
  const auto answer = list_providers();
  EXPECT_FALSE(answered(answer)) << answer;
  EXPECT_NE(answer.find((data() / "Recovery").string() + "/"), std::string::npos) << answer;
  EXPECT_NE(answer.find(": Not a directory"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("disk space"), std::string::npos) << answer;
  EXPECT_EQ(shell(database(), "PRAGMA user_version;"), "45\n");
}

// One damaged page costs only its own rows, in an old file and in an
// upgraded one: a damaged index nothing (no table row is read through an
// index), a damaged table page the rows on it, which the report names by
// the rowids around them and the backup keeps. Every start answers, and a
// later start adds no backup.
TEST_F(ModelsAgentDatabase, ADamagedPageCostsOnlyItsOwnRows) {
  struct Case {
    int version;
    const char* object;  // whose third leaf page (or only page) is overwritten
  } cases[] = {{45, "sqlite_autoindex_chat_messages_1"},
               {45, "chat_messages"},
               {53, "sqlite_autoindex_chat_messages_1"},
               {53, "chat_messages"},
               // The counters: the highest ids carry them.
               {53, "sqlite_sequence"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.object);
    fs::remove_all(data());
    fs::create_directories(data());
    make_fixture(45, database(), {"--clean", "--messages", "3000"});
    if (c.version == 53) {
      ASSERT_TRUE(answered(list_providers()));
      shell(database(), "PRAGMA wal_checkpoint(TRUNCATE);");
      fs::remove_all(data() / "Recovery");
    }
    ASSERT_EQ(shell(database(), "PRAGMA user_version;"), std::to_string(c.version) + "\n");
    // Every message by the rowid it has in the damaged file.
    std::map<std::int64_t, std::string> messages;
    {
      std::istringstream rows(shell(database(), "SELECT rowid || ' ' || id FROM chat_messages;"));
      for (std::string line; std::getline(rows, line);)
        messages.emplace(std::stoll(line.substr(0, line.find(' '))), line.substr(line.find(' ') + 1));
    }
    const auto others = shell(database(), "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM proxies;");
    const std::string leaves = std::string("FROM dbstat WHERE name = '") + c.object + "' AND pagetype = 'leaf'";
    std::istringstream page_line(shell(database(), "SELECT pageno, ncell " + leaves +
                                                       " ORDER BY pageno LIMIT 1 OFFSET (SELECT min(2, count(*) - 1) " +
                                                       leaves + ");"));
    std::int64_t page = 0, cells = 0;
    char bar = 0;
    page_line >> page >> bar >> cells;
    ASSERT_GT(cells, 0);
    overwrite_page(database(), page);

    for (int start = 0; start < 2; ++start) {
      const auto answer = list_providers();
      ASSERT_TRUE(answered(answer)) << answer;
    }
    EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
    EXPECT_EQ(shell(database(), "SELECT count(*) FROM browser_profiles; SELECT count(*) FROM proxies;"), others);
    std::set<std::string> kept;
    {
      std::istringstream rows(shell(database(), "SELECT id FROM chat_messages;"));
      for (std::string line; std::getline(rows, line);) kept.insert(line);
    }
    const auto report = the_report();
    // The issue that names the stretch of unreadable rows: the table's, without an id.
    constexpr std::string_view stretch = "Rows after rowid ";
    const auto at = report.find(stretch);
    if (std::string(c.object) == "chat_messages") {
      ASSERT_NE(at, std::string::npos) << report;
      const auto issue_start = report.rfind('{', at);
      ASSERT_NE(issue_start, std::string::npos) << report;
      const std::string issue = report.substr(issue_start, at - issue_start);
      EXPECT_NE(issue.find(R"("table": "chat_messages")"), std::string::npos) << report;
      EXPECT_NE(issue.find(R"("id": null)"), std::string::npos) << report;
      EXPECT_NE(issue.find(R"("action": "quarantined_record")"), std::string::npos) << report;
      long long after_rowid = 0, before_rowid = 0;
      ASSERT_EQ(std::sscanf(report.c_str() + at, "Rows after rowid %lld and before rowid %lld could not be read",
                            &after_rowid, &before_rowid),
                2)
          << report;
      const std::int64_t after = after_rowid, before = before_rowid;
      std::int64_t lost = 0;
      for (const auto& [rowid, id] : messages) {
        const bool on_the_page = rowid > after && rowid < before;
        EXPECT_EQ(kept.contains(id), !on_the_page) << rowid;
        lost += on_the_page;
      }
      EXPECT_EQ(lost, cells);
    } else {
      EXPECT_EQ(kept.size(), messages.size());
      EXPECT_EQ(shell(database(),
                      "SELECT seq >= (SELECT max(id) FROM browser_profiles) FROM sqlite_sequence WHERE "
                      "name = 'browser_profiles';"),
                "1\n");
      EXPECT_EQ(report.find(R"("table": "chat_messages")"), std::string::npos) << report;
    }
    // The backup holds the damaged file, page for page.
    const auto folders = run_folders(data());
    ASSERT_EQ(folders.size(), 1u);
    const auto backup = read_file(folders[0] / "original.sqlite3");
    ASSERT_GE(backup.size(), static_cast<std::size_t>(page * 4096));
    EXPECT_EQ(backup.substr(static_cast<std::size_t>((page - 1) * 4096), 4096), std::string(4096, '\xa5'));
  }
}

// A refused project of an old workspace record is set aside alone, named
// under projects; the global chat and every other project stay.
TEST_F(ModelsAgentDatabase, ARefusedProjectIsSetAsideAlone) {
  struct Case {
    const char* name;
    std::string project;  // appended to the record's projects
    const char* refused_id;
  } cases[] = {
      {"a name of 20,000 characters",
       R"({"id":"proj-b","name":")" + std::string(20000, 'x') + R"(","groupIDs":[],"chat":{}})", "proj-b"},
      {"an id given twice", R"({"id":"proj-a","name":"Again","groupIDs":[],"chat":{}})", "proj-a"},
  };
  const std::string global_chat =
      R"({"chats":{"conversations":[{"id":"4f1c3a8e-2b6d-4e9a-8c7f-1d2e3f4a5b6c"}],"nextSequence":3},"isGlobal":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    make_fixture(47, database(), {"--clean"});
    shell(database(), "UPDATE workspace SET projects_json = substr(projects_json, 1, length(projects_json) - 2) || '," +
                          c.project + "]}', global_chat_json = '" + global_chat + "';");
    const auto answer = list_providers();
    ASSERT_TRUE(answered(answer)) << answer;
    EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
    EXPECT_EQ(shell(database(), "SELECT group_concat(id || ':' || name, ',') FROM projects;"),
              "ProjectDefault:Default Project,proj-a:Alpha\n");
    EXPECT_EQ(shell(database(), "SELECT project_id FROM browser_profiles WHERE id = 1;"), "proj-a\n");
    EXPECT_EQ(shell(database(), "SELECT global_chat_json FROM workspace;"), global_chat + "\n");
    const auto report = the_report();
    EXPECT_NE(report.find(std::string(R"("table": "projects",
      "id": ")") + c.refused_id +
                          R"(",
      "action": "quarantined_record")"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find(R"("table": "workspace")"), std::string::npos) << report;
  }
}

// A start killed while it writes its backup leaves a partial backup beside
// its hot journal; the next start removes that folder and leaves one run.
TEST_F(ModelsAgentDatabase, ABackupCutShortByAKillIsRemovedByTheNextStart) {
  make_fixture(45, database(), {"--clean", "--groups", "2000", "--messages", "20000"});
  bool caught = false;
  // The backup is short; a start that finished it before the journal was
  // seen is undone from a fresh copy and tried again.
  const fs::path pristine = root_ / "pristine.sqlite3";
  fs::copy_file(database(), pristine);
  for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
    fs::remove_all(data());
    fs::create_directories(data());
    fs::copy_file(pristine, database());
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const std::string home = "XDG_DATA_HOME=" + (root_ / "share").string();
    std::vector<std::string> args{ILVO_MODELS_PROGRAM, "--models-agent",     "--keychain-service",
                                  "ilvo-test",         "--models-directory", (root_ / "models").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, ILVO_MODELS_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    const std::string request = R"({"id":"1","method":"providers.list"})"
                                "\n";
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Wait for the journal of the backup, or for the start to end.
    for (;;) {
      bool journal = false;
      for (const auto& folder : run_folders(data()))
        journal = journal || fs::exists(folder / "original.sqlite3-journal");
      if (journal) {
        ::kill(pid, SIGKILL);
        caught = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        break;
      }
    }
    ::close(in[1]);
    if (pid) ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(caught) << "no start was caught inside its backup";
  const auto cut = run_folders(data());
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(fs::exists(cut[0] / "original.sqlite3-journal"));

  const auto answer = list_providers();
  ASSERT_TRUE(answered(answer)) << answer;
  const auto folders = run_folders(data());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(folders[0], cut[0]);
  EXPECT_EQ(files_in(folders[0]), "original.sqlite3 report.json");
  EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
}

// An install that fails when it commits (here the file size limit stops the
// write-ahead log) leaves no report saying what it kept, and a retry on the
// same full disk adds no second backup; once there is room, the start
// upgrades the file and reports it.
TEST_F(ModelsAgentDatabase, AnInstallThatCannotCommitLeavesNoReport) {
  make_fixture(45, database(), {"--clean", "--groups", "3000"});
  const auto before = shell(database(), ".dump");
  const auto size = fs::file_size(database());
  // Room for the backup, not for the new file's pages in the log as well.
  const auto blocks = std::to_string(size / 512 + 64);
  ProcessOptions options;
  options.input = R"({"id":"1","method":"providers.list"})"
                  "\n";
  options.env["XDG_DATA_HOME"] = (root_ / "share").string();
  const std::string command = std::string("trap '' XFSZ; ulimit -f ") + blocks + "; exec '" + ILVO_MODELS_PROGRAM +
                              "' --models-agent --keychain-service ilvo-test --models-directory '" +
                              (root_ / "models").string() + "'";
  for (int start = 0; start < 2; ++start) {
    auto out = run_process({"/bin/sh", "-c", command}, options);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("Could not commit Ilvo schema update: "), std::string::npos) << out.out;
    const auto folders = run_folders(data());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(files_in(folders[0]), "original.sqlite3");
    EXPECT_EQ(shell(database(), ".dump"), before);
  }
  const auto answer = list_providers();
  ASSERT_TRUE(answered(answer)) << answer;
  EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
  const auto folders = run_folders(data());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(files_in(folders[0]), "original.sqlite3 report.json");
}

// A file that is not SQLite at all locks no one out: it is kept byte for
// byte as a run's original, a new database starts, and the report names
// the file and what SQLite found.
TEST_F(ModelsAgentDatabase, AFileThatIsNotADatabaseIsKeptAndANewOneStarts) {
  std::string random(9000, '\0');
  std::uint32_t x = 41;
  for (auto& c : random) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const std::pair<const char*, std::string> cases[] = {
      {"text", "notes the user put here\n"},
      {"random bytes", random},
      {"a bare header", std::string("SQLite format 3\0", 16) + std::string(84, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(data());
    fs::create_directories(data());
    { std::ofstream(database(), std::ios::binary) << bytes; }
    for (int start = 0; start < 2; ++start) {
      const auto answer = list_providers();
      ASSERT_TRUE(answered(answer)) << answer;
    }
    EXPECT_EQ(shell(database(), std::string(health)), "ok\n53\n");
    const auto folders = run_folders(data());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(read_file(folders[0] / "original.sqlite3"), bytes);
    const auto report = the_report();
    EXPECT_NE(report.find(database().string() + " could not be read as an SQLite database (file is not a database)"),
              std::string::npos)
        << report;
    EXPECT_TRUE(fs::exists(data() / "Recovery" / "preserve-browser-storage"));
    EXPECT_EQ(shell(database(), "SELECT count(*) FROM recovery_reports;"), "1\n");
  }
}

}  // namespace
