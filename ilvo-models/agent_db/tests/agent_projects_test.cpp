// Project checks, the project storage and the import of the projects older
// builds kept in the workspace record.
#include <gtest/gtest.h>

#include "agent_db_support.h"
#include "ilvo/models/agent/projects.h"
#include "kit/json/json.h"
#include "outcome.h"

namespace ilvo::models::agent {
namespace {

using namespace testing;
using ilvo::models::testing::outcome;
using kit::json::Value;

// The parse result is dereferenced unchecked, so the text must be well-formed JSON. The tests that
// need malformed text put it into the database instead and read the error from there.
Value parse(std::string_view text) { return *kit::json::from_text<Value>(text); }

// The length limit is inclusive: 128 characters pass and 129 fail. Unlike names, IDs are not
// trimmed, so " padded" is refused instead of being stored as "padded". "é" shows that only ASCII
// letters count as letters.
TEST(AgentProjectChecks, Ids) {
  const std::string id_error = "Capture: Project ID must contain 1–128 letters, digits, hyphens, or underscores";
  const std::pair<std::string, std::string> cases[] = {
      {"ProjectDefault", "ok: ProjectDefault"},
      {"a-b_C9", "ok: a-b_C9"},
      {std::string(128, 'x'), "ok: " + std::string(128, 'x')},
      {std::string(129, 'x'), id_error},
      {"", id_error},
      {"has space", id_error},
      {" padded", id_error},
      {"é", id_error},
  };
  // The outcome text is "ok: " with the value shown by the lambda, or the error kind with its
  // message. One string comparison therefore covers accepted and refused IDs alike.
  for (const auto& [id, expected] : cases)
    EXPECT_EQ(outcome(validate_project_id(id), [](const std::string& s) { return s; }), expected) << id;
}

// Names are trimmed before they are judged, and the trimming knows Unicode spaces: U+2003 after
// "Alpha" disappears, and a name of three spaces ends up empty and fails. Control characters
// include DEL (U+007F) and U+0085, not just those below U+0020. The limit counts bytes: 511 times
// "n" plus "é" is 512 characters but 513 bytes in UTF-8, so it is refused.
TEST(AgentProjectChecks, Names) {
  const std::string name_error = "Capture: Project name must contain 1–512 bytes without control characters";
  // The inputs are JSON texts because the check takes a JSON value. That is how 7 and null reach
  // it, and they get the type message, not the one about length.
  const std::pair<std::string, std::string> cases[] = {
      {R"("  Alpha\u2003")", "ok: Alpha"},
      {R"(7)", "Capture: Project name must be a string"},
      {R"(null)", "Capture: Project name must be a string"},
      {R"("   ")", name_error},
      {R"("a\u0007b")", name_error},
      {R"("a\u0085b")", name_error},
      {R"("a\u007fb")", name_error},
      {"\"" + std::string(512, 'n') + "\"", "ok: " + std::string(512, 'n')},
      {"\"" + std::string(511, 'n') + "é\"", name_error},
  };
  for (const auto& [json, expected] : cases)
    EXPECT_EQ(outcome(validate_project_name(parse(json)), [](const std::string& s) { return s; }), expected) << json;
}

// An accepted model comes back normalised: a missing effort becomes "medium", a missing speed
// "standard", and the fields stand in the order model_id, effort, speed whatever the input order
// was. A blank model_id is refused, yet " m " keeps its spaces. Unsupported fields are listed
// sorted with capitals first, so "Effort" precedes "temperature" although the input has them the
// other way round.
TEST(AgentProjectChecks, Models) {
  const auto show = [](const std::optional<Value>& m) { return m ? kit::json::to_text(*m) : std::string("none"); };
  const std::pair<std::string, std::string> cases[] = {
      {"null", "ok: none"},
      {R"({"model_id":"m"})", R"(ok: {"model_id":"m","effort":"medium","speed":"standard"})"},
      {R"({"speed":"flex","effort":"high","model_id":"m"})", R"(ok: {"model_id":"m","effort":"high","speed":"flex"})"},
      {R"({"model_id":" m ","effort":"max"})", R"(ok: {"model_id":" m ","effort":"max","speed":"standard"})"},
      {R"({"model_id":"m","temperature":1,"Effort":"x"})",
       "Capture: Project model request contains unsupported field(s): Effort, temperature"},
      {R"({"model_id":" "})", "Capture: Project model_id is required"},
      {R"({"model_id":"a\u0085b"})", "Capture: Project model_id is required"},
      {"{\"model_id\":\"" + std::string(513, 'm') + "\"}", "Capture: Project model_id is required"},
      {R"({"model_id":"m","effort":"Medium"})", "Capture: Invalid Project reasoning effort or speed"},
      {"[]", "Capture: Project model must be an object or null"},
      {R"({"effort":"high"})", "Capture: Project model_id is required"},
      {R"({"model_id":"m","effort":3})", "Capture: Project effort must be a string"},
      {R"({"model_id":"m","speed":true})", "Capture: Project speed must be a string"},
      {R"({"model_id":"m","effort":"extreme"})", "Capture: Invalid Project reasoning effort or speed"},
      {R"({"model_id":"m","speed":"fast"})", "Capture: Invalid Project reasoning effort or speed"},
      {R"("m")", "Capture: Project model must be an object or null"},
  };
  for (const auto& [json, expected] : cases) {
    // The value needs a name here because the parser takes a pointer to it.
    const Value v = parse(json);
    EXPECT_EQ(outcome(parse_project_model(&v), show), expected) << json;
  }
  // A null pointer, meaning no value at all, gives the same result as a JSON null: no model and no
  // error.
  EXPECT_EQ(outcome(parse_project_model(nullptr), show), "ok: none");
}

// ProjectDefault leads the list whatever its name; the others follow by name and then by ID. Names
// compare case-sensitively, so "Zeta" comes before "alpha", and the two projects called "alpha"
// are settled by a1 before a2.
TEST(AgentProjects, ListingOrderAndSessions) {
  auto db = new_database();
  // ProjectDefault is not inserted because a new database already has that row. Sessions reach a
  // project through their group: session 12 is in group 1, which belongs to project z. Sessions 30
  // and 5 are archived.
  exec(db, R"sql(
INSERT INTO projects(id, name, model_json) VALUES ('z', 'Zeta', NULL), ('a2', 'alpha', '{"model_id":"m"}'), ('a1', 'alpha', NULL), ('empty', 'Archived', NULL);
INSERT INTO browser_profiles(id, session_id, name, session_profile_name, created_at, project_id) VALUES (1, 'Group1', 'A', 'W', 1, 'z'), (2, 'Group2', 'B', 'W', 1, 'empty');
INSERT INTO browser_sessions(id, group_id, created_at) VALUES (12, 1, 1), (4, 1, 1), (5, 2, 1), (30, 1, 1);
INSERT INTO archived_sessions(session_id, archived_at) VALUES (30, 1), (5, 1);
)sql");
  auto projects = list_projects(db);
  // A fatal check is needed here, since the loop below dereferences the result.
  ASSERT_TRUE(projects) << projects.error().render_for_stderr();
  std::string listing;
  // Each project becomes one line of ID, name, model and sessions. A comma follows each session,
  // so a project without sessions ends in the bare colon.
  for (const auto& p : *projects) {
    listing += p.id + ":" + p.name + ":" + (p.model ? kit::json::to_text(*p.model) : "none") + ":";
    for (const auto& s : p.sessions) listing += s + ",";
    listing += "\n";
  }
  // Sessions are sorted by number, not by text, where "Session12" would precede "Session4".
  // Archived ones are left out, which empties the project "empty" without hiding it. The model of
  // a2 appears as stored, without the default effort and speed that parse_project_model fills in.
  EXPECT_EQ(listing,
            "ProjectDefault:Default Project:none:\nempty:Archived:none:\nz:Zeta:none:Session4,Session12,\n"
            "a1:alpha:none:\na2:alpha:{\"model_id\":\"m\"}:\n");
}

// Three failures must stay distinguishable: no such project, an ID that breaks the ID rules, and a
// stored row whose model cannot be read.
TEST(AgentProjects, LoadingFailures) {
  auto db = new_database();
  // The projects table accepts this broken model text, so the damage only shows when the row is
  // loaded.
  exec(db, "INSERT INTO projects(id, name, model_json) VALUES ('broken', 'B', '{')");
  const auto show = [](const StoredProject& p) { return p.id; };
  auto missing = load_project(db, "nope");
  EXPECT_EQ(outcome(missing, show), "Rpc PROJECT_NOT_FOUND: Project nope was not found");
  EXPECT_TRUE(is_project_not_found(missing.error()));
  // An invalid ID gets the message of the ID check, not "was not found".
  EXPECT_EQ(outcome(load_project(db, "has space"), show),
            "Capture: Project ID must contain 1–128 letters, digits, hyphens, or underscores");
  EXPECT_EQ(outcome(load_project(db, "broken"), show), "Json: EOF while parsing an object at line 1 column 1");
  // A damaged row must not pass for a missing one, or a caller that treats "not found" as harmless
  // would hide the damage.
  EXPECT_FALSE(is_project_not_found(load_project(db, "broken").error()));
}

// A database from before projects: just what the migration reads.
kit::sqlite::Connection before_projects(std::string_view projects_json) {
  auto db = connect();
  // There is no projects table, no project_id or source_profile_id on the groups, and no name on
  // the sessions; the migration has to add them. Groups 1 and 2 name their profile as "work" and
  // "Work", while group 3 names one that does not exist.
  exec(db, R"sql(
CREATE TABLE browser_profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, name TEXT NOT NULL, session_profile_name TEXT NOT NULL);
CREATE TABLE browser_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE session_profiles (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, name TEXT NOT NULL);
CREATE TABLE workspace (id INTEGER PRIMARY KEY, revision INTEGER NOT NULL, projects_json TEXT NOT NULL DEFAULT '{}');
INSERT INTO session_profiles VALUES (1, 'uuid-work', 'Work');
INSERT INTO browser_profiles VALUES (1, 'Group1', 'Research', 'work'), (2, 'Group2', 'Group2', 'Work'), (3, 'Group3', 'Other3', 'Other');
INSERT INTO browser_sessions VALUES (5, 1, 1), (6, 1, 1), (7, 2, 1), (8, 3, 1);
)sql");
  // The record is bound as a parameter, so quotes and even truncated JSON arrive unchanged.
  auto r = db.execute("INSERT INTO workspace(id, revision, projects_json) VALUES (1, 1, ?1)", projects_json);
  // The fatal ASSERT macros only work in functions returning void, hence EXPECT in this helper.
  EXPECT_TRUE(r);
  return db;
}

// In the groupIDs of p1 only "Group1" names a group; the number 7 and the unknown "Nope" are
// skipped without an error. The groupIDs of p2 is a string instead of a list and is ignored, so
// Group2 stays in the default project.
TEST(AgentProjectImport, WorkspaceProjectsArrive) {
  auto db = before_projects(
      R"({"projects":[{"id":"ProjectDefault","name":"Default"},{"id":"p1","name":" One ","model":{"model_id":"m","effort":"low"},"groupIDs":["Group1",7,"Nope"]},{"id":"p2","name":"Two","model":null,"groupIDs":"Group2"}],"other":1})");
  ASSERT_EQ(outcome(migrate_projects(db)), "ok");
  // The imported values pass through the usual rules: " One " is trimmed and the model gains its
  // default speed. The stored name "Default" turns into "Default Project".
  EXPECT_EQ(rows(db, "SELECT * FROM projects ORDER BY id"),
            "ProjectDefault|Default "
            "Project|NULL\np1|One|{\"model_id\":\"m\",\"effort\":\"low\",\"speed\":\"standard\"}\np2|Two|NULL");
  // The profile is looked up by name without regard to case, so "work" and "Work" both find
  // uuid-work. "Other" finds nothing and leaves NULL.
  EXPECT_EQ(rows(db, "SELECT id, project_id, source_profile_id FROM browser_profiles"),
            "1|p1|uuid-work\n2|ProjectDefault|uuid-work\n3|ProjectDefault|NULL");
  // The first session of each group takes its name, unless that name is automatic.
  EXPECT_EQ(rows(db, "SELECT id, name FROM browser_sessions"), "5|Research\n6|NULL\n7|NULL\n8|NULL");
  // Runs once: the column is there now.
  const auto before = db.total_changes();
  ASSERT_EQ(outcome(migrate_projects(db)), "ok");
  // total_changes counts rows written, even with unchanged values, so an equal count shows that
  // the second run wrote no row.
  EXPECT_EQ(db.total_changes(), before);
}

// The counterpart of the import above, where the plain name "Default" was replaced: any other
// name, like "Everything" here, stays.
TEST(AgentProjectImport, ADefaultProjectWithItsOwnNameKeepsIt) {
  auto db = before_projects(R"({"projects":[{"id":"ProjectDefault","name":"Everything"}]})");
  ASSERT_EQ(outcome(migrate_projects(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT * FROM projects"), "ProjectDefault|Everything|NULL");
}

// Creating the default project, naming the first sessions and linking the profiles must not depend
// on the record having a "projects" list.
TEST(AgentProjectImport, ARecordWithoutProjectsStillNamesSessions) {
  auto db = before_projects("{}");
  ASSERT_EQ(outcome(migrate_projects(db)), "ok");
  EXPECT_EQ(rows(db, "SELECT * FROM projects"), "ProjectDefault|Default Project|NULL");
  EXPECT_EQ(rows(db, "SELECT id, name FROM browser_sessions WHERE name IS NOT NULL"), "5|Research");
  EXPECT_EQ(rows(db, "SELECT source_profile_id FROM browser_profiles WHERE id = 1"), "uuid-work");
}

// A failing import leaves no part of the project storage behind.
TEST(AgentProjectImport, FailuresUndoEverything) {
  // In the second case the first project is valid and the second is not, so a good entry ahead of
  // the bad one must not survive either.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"projects":[{"name":"x"}]})", "Capture: Stored Project is missing its ID"},
      {R"({"projects":[{"id":"ok","name":"x"},{"id":"bad id","name":"x"}]})",
       "Capture: Project ID must contain 1–128 letters, digits, hyphens, or underscores"},
      {R"({"projects":[{"id":"p","name":""}]})",
       "Capture: Project name must contain 1–512 bytes without control characters"},
      {R"({"projects":[{"id":"p","name":"n","model":[]}]})", "Capture: Project model must be an object or null"},
      {R"({"projects":)", "Json: EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& [record, expected] : cases) {
    SCOPED_TRACE(record);
    auto db = before_projects(record);
    // The stored SQL of the schema reveals added tables and columns alike, so comparing it before
    // and after catches any leftover of the import.
    const auto schema = rows(db, "SELECT sql FROM sqlite_schema ORDER BY name");
    EXPECT_EQ(outcome(migrate_projects(db)), expected);
    EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_schema ORDER BY name"), schema);
    // A transaction left open after the error would keep the caller from beginning one of its own.
    EXPECT_FALSE(db.in_transaction());
  }
}

}  // namespace
}  // namespace ilvo::models::agent
