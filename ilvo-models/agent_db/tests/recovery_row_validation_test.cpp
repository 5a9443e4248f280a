// One stored row against every current rule, in stage order, and its
// references against a database.
#include <gtest/gtest.h>

#include <cmath>

#include "ilvo/models/recovery/row_validation.h"
#include "recovery_support.h"

namespace ilvo::models::recovery {
namespace {

using namespace testing;

// Rows known to be good are spoiled on purpose to pin down the row validator and the reference
// resolver. A case names a table and some edits; the fixture reads that table's first row from a
// sound database, changes the copy in memory and compares the validator's reason with the expected
// text. Because the starting row passes, a reason can be put down to the edits, and a case with
// two faults shows which rule runs first. The last two tests edit rows the same way but ask
// whether their references find a parent in the database.
struct Edit {
  std::string column;
  std::optional<RowValue> value;  // none: the column is taken out of the row
};

// The edits are applied in order to a copy of the table's first row; an empty list judges the row
// as stored. The table name is a bare pointer, so its text must outlive the case.
struct Case {
  const char* table;
  std::vector<Edit> edits;
  const char* reason;  // null: the row passes
};

RowValue text(const char* s) { return std::string(s); }
// The 64-bit parameter widens a plain literal, so the cell holds an integer. A case that needs a
// real writes RowValue(8080.0) instead, and the type checks tell the two apart.
RowValue integer(std::int64_t i) { return i; }
RowValue null() { return std::monostate{}; }

class RecoveryRowValidation : public ::testing::Test {
 protected:
  kit::sqlite::Connection db = sound_database();

  // Gives the validator's reason for the edited row, or nothing when the row passes. The edits
  // change a local copy, so the database stays sound for the next case.
  std::optional<std::string> judge(const Case& c) {
    RowValues row = first_row(db, c.table);
    for (const auto& e : c.edits) {
      // Removing a column differs from setting it to null: proxies without locale gives "Missing
      // locale", while a null locale passes. Assigning can also add a column the table lacks,
      // which the unknown_column case relies on.
      if (e.value)
        row.insert_or_assign(e.column, *e.value);
      else
        row.erase(e.column);
    }
    // The column list comes from the database, not from the edited row, so a column erased above
    // is still expected and its absence can be noticed.
    return validate_stored_row(row, columns_of(db, c.table), c.table);
  }
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The trace names just the first edited column, so for a case with several edits put the
      // column that best identifies it first.
      SCOPED_TRACE(std::string(c.table) + (c.edits.empty() ? "" : " " + c.edits[0].column));
      auto reason = judge(c);
      // An unexpected pass is compared as "(passes)", which makes the failure readable. In the
      // other branch the reason is dereferenced only when the expectation fails, and then it holds
      // a value.
      if (c.reason)
        EXPECT_EQ(reason.value_or("(passes)"), c.reason);
      else
        EXPECT_FALSE(reason) << *reason;
    }
  }
};

TEST_F(RecoveryRowValidation, EverySoundRowPasses) {
  // The temporary string behind c_str() lives until the end of the full expression, so the pointer
  // stays valid throughout the check call. Building the case in an earlier statement would leave
  // it dangling.
  for (auto table : recovery_tables) check({{std::string(table).c_str(), {}, nullptr}});
}

TEST_F(RecoveryRowValidation, ColumnShapeComesFirst) {
  // The first case breaks two rules: locale is missing and the port is 0. Port 0 alone gives
  // "Invalid proxy endpoint" in TableRules, so the answer "Missing locale" proves that column
  // shape is judged earlier. For last_opened_at, 12.5 passes, but the integer 5 and NaN are both
  // refused as the wrong type.
  check({
      {"proxies", {{"locale", std::nullopt}, {"upstream_port", integer(0)}}, "Missing locale"},
      {"proxies", {{"upstream_port", RowValue(8080.0)}}, "Invalid upstream_port type"},
      {"workspace_sessions", {{"last_opened_at", integer(5)}}, "Invalid last_opened_at type"},
      {"workspace_sessions", {{"last_opened_at", RowValue(NAN)}}, "Invalid last_opened_at type"},
      {"workspace_sessions", {{"last_opened_at", RowValue(12.5)}}, nullptr},
      {"proxies", {{"name", RowValue(RowBlob{"home"})}}, "Invalid name type"},
      {"proxies", {{"name", null()}}, "Invalid name type"},
      {"proxies", {{"locale", null()}}, nullptr},
      {"requests", {{"id", null()}}, "Invalid id type"},
      {"proxies", {{"unknown_column", RowValue(RowBlob{})}}, nullptr},
  });
}

TEST_F(RecoveryRowValidation, IdentityByTable) {
  // One character over the limit: 201 is refused, and substr(1) drops one to leave 200, which
  // passes.
  const std::string long_id(201, 'm');
  check({
      {"providers", {{"id", text("not-a-uuid")}}, "Invalid provider identity"},
      {"provider_migrations", {{"id", text(" \u3000 ")}}, "Invalid Models migration identity"},
      {"provider_migrations", {{"id", RowValue(long_id)}}, "Invalid Models migration identity"},
      {"provider_migrations", {{"id", RowValue(long_id.substr(1))}}, nullptr},
      {"projects", {{"id", text("")}}, "Invalid Project ID"},
      {"archived_sessions", {{"session_id", integer(0)}}, "Invalid archive identity or timestamp"},
      {"archived_sessions", {{"archived_at", integer(-1)}}, "Invalid archive identity or timestamp"},
      {"archived_sessions", {{"page_json", text("[]")}}, "Invalid archived page state"},
      // HTTP rules and asset cache settings come before the id.
      {"session_profiles", {{"id", integer(0)}, {"http_rules_json", text("{")}}, "Invalid HTTP rules"},
      {"browser_profiles",
       {{"id", integer(0)}, {"asset_cache_json", text(R"({"maximum_size_bytes":5})")}},
       "Invalid asset cache settings"},
      {"browser_profiles", {{"id", integer(0)}}, "Invalid record identity"},
      {"requests", {{"id", integer(-3)}}, "Invalid record identity"},
      {"registry", {{"id", integer(0)}}, "Invalid record identity"},
  });
}

TEST_F(RecoveryRowValidation, WorkspaceRowsGetOnlyTheirOwnCheck) {
  // The first row would fail elsewhere: session_profiles refuses an image_size_limit_kb of -1.
  // Passing here shows that the shared settings rules are not applied to workspace_sessions.
  check({
      {"workspace_sessions", {{"adblock_enabled", integer(7)}, {"image_size_limit_kb", integer(-1)}}, nullptr},
      {"chat_messages", {{"role", text("robot")}}, "Invalid chat message data"},
      {"chat_messages", {{"id", text("x")}}, "Invalid chat identity"},
  });
}

TEST_F(RecoveryRowValidation, FlagsAndSharedSettings) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold, so it must be refused
  // rather than wrap to 0. Null passes for the same column. The JSON pairs separate text that does
  // not parse, such as "nul", from valid JSON of the wrong shape, such as "5"; the two have
  // different reasons.
  check({
      {"session_profiles", {{"includes_cookies", integer(2)}}, "Invalid includes_cookies"},
      {"proxies", {{"detect_exit_locale", integer(-1)}}, "Invalid detect_exit_locale"},
      {"browser_profiles", {{"inactivity_timeout_seconds", integer(0)}}, "Invalid session lifetime"},
      {"browser_profiles", {{"inactivity_timeout_seconds", integer(4294967296)}}, "Invalid session lifetime"},
      {"browser_profiles", {{"inactivity_timeout_seconds", null()}}, nullptr},
      {"browser_profiles", {{"fingerprint_generation", integer(-1)}}, "Invalid fingerprint generation"},
      {"session_profiles", {{"image_size_limit_kb", integer(-1)}}, "Invalid image size limit"},
      {"session_profiles", {{"image_size_limit_kb", integer(1048576)}}, nullptr},
      {"session_profiles", {{"image_blocking_mode", text("some")}}, "Invalid image blocking mode"},
      {"session_profiles", {{"fingerprint_profile_json", text("{}")}}, "Invalid fingerprint settings"},
      {"session_profiles", {{"setup_json", text("{")}}, "Invalid Profile setup JSON"},
      {"session_profiles", {{"setup_json", text("[]")}}, "Invalid Profile setup"},
      {"session_profiles", {{"default_model_json", text("nul")}}, "Invalid default model JSON"},
      {"session_profiles", {{"default_model_json", text("5")}}, "Invalid default model settings"},
      {"session_profiles", {{"viewport_preset", text("huge")}}, "Invalid session viewport preset"},
      // viewport_preset wins whenever the key exists, even as null.
      {"browser_profiles", {{"viewport_preset", null()}, {"initial_viewport_preset", text("huge")}}, nullptr},
      {"browser_profiles", {{"initial_viewport_preset", text("huge")}}, "Invalid session viewport preset"},
      {"session_profiles", {{"starting_url", text("ftp://a.example/")}}, "Invalid profile starting URL"},
  });
}

TEST_F(RecoveryRowValidation, TableRules) {
  const std::string upper_id = [] {
    std::string s = provider_id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. The case using this id works only while provider_id contains a lowercase letter.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // The rest must begin with its own comma, as in ,"name":"L", because it is pasted directly after
  // the id. Nothing is escaped, so an id containing a quote would break the JSON.
  const auto payload = [](const std::string& id, const std::string& rest) {
    return RowValue("{\"id\":\"" + id + "\"" + rest + "}");
  };
  // The provider payloads differ from one another in one detail at a time, so each reaches a
  // different rule. The recovery reports work alike: a backup_path of "x" or a retained count of
  // -1 fails, while "/b" with 0 passes.
  check({
      {"events", {{"payload_json", text("{")}}, "Invalid event JSON"},
      {"events", {{"payload_json", text(" 7 ")}}, nullptr},
      {"proxies", {{"upstream_port", integer(0)}}, "Invalid proxy endpoint"},
      {"proxies", {{"upstream_host", text(" ")}}, "Invalid proxy endpoint"},
      {"proxies", {{"name", text("1home")}}, "Invalid proxy alias"},
      {"proxies", {{"tls_json", text("{}")}}, "Invalid proxy TLS settings"},
      // A custom bundle must pass the bundle check, as the profile loader
      // that the whole validation runs requires.
      {"proxies",
       {{"tls_json", text(R"({"mode":"custom","certificate_pem":"not a certificate"})")}},
       "Invalid proxy TLS settings"},
      {"proxies", {{"tls_json", text(R"({"mode":"bright_data"})")}}, nullptr},
      {"proxies", {{"provider_json", text("{}")}}, "Invalid provider settings"},
      {"proxies",
       {{"provider_json", text(R"({"mode":"webshare","targeting":{"product":"static_residential"}})")}},
       "Invalid ISP port range"},
      {"proxies", {{"locale", text("not a locale")}}, "Invalid proxy locale"},
      {"projects", {{"name", text("  ")}}, "Invalid Project name"},
      {"projects", {{"model_json", text("{")}}, "Invalid Project model"},
      {"providers", {{"payload", text("[]")}}, "Invalid provider metadata"},
      {"providers",
       {{"payload", payload(provider_id, R"(,"name":"L","provider":"ollama","apiKey":"k")")}},
       "Unsupported provider metadata field"},
      {"providers",
       {{"payload", payload(upper_id, R"(,"name":"L","provider":"ollama")")}},
       "Invalid provider identity"},
      {"providers",
       {{"payload", payload(provider_id, R"(,"name":"L","provider":"nope")")}},
       "Invalid provider metadata"},
      {"providers",
       {{"payload", payload(provider_id, R"(,"name":"","provider":"ollama")")}},
       "Invalid provider configuration"},
      {"model_locations", {{"model_id", text("")}}, "Invalid model identity"},
      {"model_locations", {{"directory", text("models")}}, "Invalid model download location"},
      {"browser_profiles", {{"project_id", text("")}}, "Invalid Project ID"},
      {"browser_profiles", {{"storage_generation", integer(-1)}}, "Invalid browser storage generation"},
      {"browser_profiles", {{"session_id", text("Session1")}}, "Invalid group identity"},
      {"browser_profiles", {{"name", text(" ")}}, "Invalid session name"},
      {"session_profiles", {{"name", text("")}}, "Invalid profile name"},
      {"recovery_reports",
       {{"report_json",
         text(R"({"issues":[],"backup_path":"x","report_path":"/r","retained":{"browser_profiles":0}})")}},
       "Invalid recovery report"},
      {"recovery_reports",
       {{"report_json",
         text(R"({"issues":[],"backup_path":"/b","report_path":"/r","retained":{"browser_profiles":-1}})")}},
       "Invalid recovery report"},
      {"recovery_reports",
       {{"report_json",
         text(R"({"issues":[],"backup_path":"/b","report_path":"/r","retained":{"browser_profiles":0}})")}},
       nullptr},
      {"provider_migrations", {{"payload", text(R"({"connectionIds":{},"extra":1})")}}, "Invalid Models migration"},
      {"provider_migrations", {{"payload", text(R"({"connectionIds":{"a":"b"}})")}}, "Invalid Models identity mapping"},
  });
}

TEST_F(RecoveryRowValidation, ReferencesResolveByKind) {
  // Edits here must carry a value, because the loop below dereferences it unchecked; taking a
  // column out is not supported as it is in judge.
  struct Ref {
    const char* table;
    std::vector<Edit> edits;
    bool resolves;
  };
  const std::string upper_conversation = [] {
    std::string s = conversation_id;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Null means different things by column: a null proxy_id resolves, a null project_id does not.
  // Types matter by kind too: the text "1" finds a request, while the integer 1 finds no
  // conversation. An uppercase conversation id still resolves.
  const Ref refs[] = {
      {"chat_messages", {{"conversation_id", RowValue(upper_conversation)}}, true},
      {"chat_messages", {{"conversation_id", text("c0ffee00-0000-4000-8000-00000000dead")}}, false},
      {"chat_messages", {{"conversation_id", integer(1)}}, false},
      {"workspace_sessions", {{"session_id", text("group1")}}, true},
      {"chat_conversations", {{"session_id", text("Group2")}}, false},
      {"browser_profiles", {{"proxy_id", null()}}, true},
      {"browser_profiles", {{"proxy_id", integer(9)}}, false},
      {"browser_profiles", {{"project_id", text("projectdefault")}}, false},
      {"browser_profiles", {{"project_id", null()}}, false},
      {"events", {{"request_id", text("1")}}, true},
      {"events", {{"request_id", integer(2)}}, false},
      {"archived_sessions", {{"session_id", integer(5)}}, false},
      {"providers", {}, true},
  };
  // One resolver that remembers answers must give each row the answer a
  // fresh question gives, whatever it was asked before.
  ReferenceResolver remembering(db, ReferenceResolver::Answers::remember);
  // The second round repeats the questions after the resolver has answered them all once, so an
  // answer stored under the wrong table, column or value would surface as a mismatch.
  for (int round = 0; round < 2; ++round)
    for (const auto& r : refs) {
      SCOPED_TRACE(r.table);
      RowValues row = first_row(db, r.table);
      for (const auto& e : r.edits) row.insert_or_assign(e.column, *e.value);
      auto answer = row_references_resolve(db, r.table, row);
      // A failed query is an error, distinct from an answer of false, so it stops the test before
      // the answer is read.
      ASSERT_TRUE(answer) << answer.error().render_for_stderr();
      EXPECT_EQ(*answer, r.resolves);
      auto remembered = remembering.resolves(r.table, row);
      ASSERT_TRUE(remembered) << remembered.error().render_for_stderr();
      EXPECT_EQ(*remembered, r.resolves);
    }
  // A row without any columns gives the answer false, not an error.
  EXPECT_FALSE(*row_references_resolve(db, "browser_profiles", RowValues{}));
}

// The rebuild asks a database it is filling: a parent inserted after a
// first miss must be found.
TEST_F(RecoveryRowValidation, ADatabaseBeingFilledIsAskedAgain) {
  // Built without the remember option used in the test above. A resolver that kept the first miss
  // would still answer false after the insert.
  ReferenceResolver references(db);
  RowValues row = first_row(db, "events");
  // The sound database must not already hold request 77, or the first expectation fails.
  row.insert_or_assign("request_id", integer(77));
  EXPECT_FALSE(*references.resolves("events", row));
  exec(db, "INSERT INTO requests (id, started_at, status, requested_url) VALUES (77, 1, 'completed', 'https://a/')");
  EXPECT_TRUE(*references.resolves("events", row));
}

}  // namespace
}  // namespace ilvo::models::recovery
