/*
 * Checks how recall rebuilds a turn's page evidence as one text by fetching the stored
 * observations again from the browser. A typical test registers evidence in the scope, scripts
 * what the fake browser holds under each observation path, and then recalls. The outcome is read
 * from the rendered text or the error, from the requests that reached the fake, and from the
 * reading snapshots left in the scope. The last test formats single sources directly, with no
 * browser behind them.
 */
#include "ilvo/host/recall.h"

#include <gtest/gtest.h>

#include "ilvo/host/reading_evidence.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;
using Kind = IlvoToolError::Kind;

client::ObservationOperationData stored(std::string id, std::string session, std::vector<std::string> paragraphs) {
  client::ObservationOperationData d;
  d.page = {.id = "p1", .session_id = std::move(session), .url = "https://shop.test/item"};
  d.observation.id = std::move(id);
  // The ragged spacing is deliberate: field recall has to print this title as "Item page" on one
  // heading line.
  d.observation.title = "  Item\n page ";
  d.observation.viewport = {.css_width = 100, .css_height = 50};
  for (auto& p : paragraphs) d.observation.content.push_back({.kind = "text", .text = std::move(p)});
  return d;
}

// An id and a page are enough to register evidence. The content stays empty because recall has to
// get it from the browser.
client::PageReadData reading_of(std::string id) {
  client::PageReadData r;
  r.observation_id = std::move(id);
  r.page = {.id = "p1", .session_id = "sess-a", .url = "https://shop.test/item"};
  return r;
}

class Recall : public ::testing::Test {
 protected:
  void SetUp() override {
    scope->begin_turn("find the price");
    scope->declare_task(TaskMode::read, std::nullopt);
  }

  // Evidence records for o1..on, as the read tool leaves them.
  void evidence(int n) {
    for (int i = 1; i <= n; ++i) register_read_observation(*scope, reading_of("o" + std::to_string(i)));
  }

  // The browser keeps these observations.
  void keep(const std::vector<client::ObservationOperationData>& observations, const std::vector<std::string>& paths) {
    // observations[i] is served at paths[i], so paths needs at least as many entries. Keeping the
    // two apart lets a test serve an observation whose own id differs from the one in the path.
    kit::json::Array routes;
    for (std::size_t i = 0; i < observations.size(); ++i) {
      const auto body = R"({"status":"ok","request_id":"r1","data":)" + kit::json::to_text(observations[i]) + "}";
      routes.push_back(kit::json::Object{{"method", "GET"},
                                         {"path", "/v1/observations/" + paths[i]},
                                         {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                                         {"body", body}});
    }
    fake.script(routes);
  }

  ToolOperationResult<tk::ToolOutput> recall(IlvoRecallArgs args) {
    return recall_evidence(*scope, client, pinned, args);
  }

  // Must be declared before the client, whose initializer asks this fake for its address; members
  // are built in declaration order.
  peers::FakeBrowser fake;
  client::IlvoClient client{fake.base_url()};
  std::shared_ptr<ObservationScope> scope = ObservationScope::create();
  // Upper case on purpose, while the stored observations say "sess-a": recalls that succeed under
  // this pin show that session ids are compared without regard to case.
  std::optional<std::string> pinned = "SESS-A";
};

TEST_F(Recall, RefusedBeforeAnyRequest) {
  evidence(15);
  // None of these ids is registered, yet the expected error is about their number, so the count is
  // checked before the ids are looked up.
  std::vector<std::string> ids33;
  for (int i = 0; i < 33; ++i) ids33.push_back("x" + std::to_string(i));
  const std::string query_error = "Recall query must contain 1–1024 characters, or be omitted for an overview.";
  const std::string fields_error = "Use either query or 1–8 literal fields, never both.";
  const std::string field_error = "Each field must contain 1–128 characters.";
  struct Case {
    std::string name;
    IlvoRecallArgs args;
    Kind kind;
    std::string payload;
  };
  // The arguments are ids, query and fields, in that order. Nine equal names are refused although
  // duplicates would collapse to one, so the limit applies to the list as given. Of two unknown
  // ids the error names o99, the first in request order.
  const Case cases[] = {
      {"blank query", {{"o1"}, " \t\u3000", {}}, Kind::evidence, query_error},
      {"1025 characters", {{"o1"}, std::string(1025, 'q'), {}}, Kind::evidence, query_error},
      {"query and fields", {{"o1"}, "price", std::vector<std::string>{"Price"}}, Kind::evidence, fields_error},
      {"no fields", {{"o1"}, {}, std::vector<std::string>{}}, Kind::evidence, fields_error},
      {"nine fields", {{"o1"}, {}, std::vector<std::string>(9, "a")}, Kind::evidence, fields_error},
      {"long field", {{"o1"}, {}, std::vector<std::string>{std::string(129, 'f')}}, Kind::evidence, field_error},
      {"blank field", {{"o1"}, {}, std::vector<std::string>{"ok", " \n "}}, Kind::evidence, field_error},
      {"33 ids", {ids33, {}, {}}, Kind::evidence, "Recall accepts at most 32 evidence IDs."},
      {"unknown id", {{"o1", "o99", "o98"}, {}, {}}, Kind::observation_scope, "o99"},
      {"15 sources",
       {{}, {}, {}},
       Kind::evidence,
       "Recall budget 12000 is too small for 15 evidence sources; select fewer IDs."},
  };
  for (const auto& c : cases) {
    auto r = recall(c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().payload(), c.payload) << c.name;
  }
  // Empty arguments mean all evidence of the turn, which needs its own error when the turn has
  // none.
  auto empty = ObservationScope::create();
  auto none = recall_evidence(*empty, client, pinned, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().payload(), "There is no current-turn page evidence to recall.");
  // Even the case that mixes the known o1 with unknown ids sends nothing: the whole request is
  // validated before the first fetch.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(scope->reading_snapshots().empty());
}

TEST_F(Recall, FourteenSourcesEachFetchedOnceAndRetained) {
  // One source fewer than the 15 refused above for the same budget.
  evidence(14);
  std::vector<client::ObservationOperationData> kept;
  std::vector<std::string> paths;
  for (int i = 1; i <= 14; ++i) {
    kept.push_back(stored("o" + std::to_string(i), "sess-a", {"Price 10 euros for item " + std::to_string(i)}));
    paths.push_back("o" + std::to_string(i));
  }
  keep(kept, paths);
  auto r = recall({{}, "  price\t euros ", {}});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto text = r->render();
  EXPECT_TRUE(text.starts_with(recall_passage_header));
  EXPECT_NE(text.find("\n## Evidence 14\n\n"), std::string::npos);
  // The budget is counted in characters, not bytes, so the check must not use text.size().
  EXPECT_LE(kit::text::char_count(text), passage_recall_budget);
  EXPECT_EQ(fake.requests().size(), 14u);
  EXPECT_EQ(scope->reading_snapshots().size(), 8u);  // the working set keeps the newest 8

  // Repeated ids are recalled once; a 1024-character query passes.
  fake.reset();
  auto again = recall({{"o2", "o2"}, std::string(1024, 'p'), {}});
  ASSERT_TRUE(again) << again.error().to_string();
  // The reset emptied the request log, so the 14 earlier fetches are not counted here.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1/observations/o2");
}

TEST_F(Recall, AFailedSourceRetainsNothing) {
  evidence(3);
  // The path o2 answers with another session's page, and o3 with the right session but the id
  // "other". Each reply therefore fails exactly one of the two checks.
  keep({stored("o1", "sess-a", {"first"}), stored("o2", "sess-b", {"second"}), stored("other", "sess-a", {"third"})},
       {"o1", "o2", "o3"});
  auto mismatch = recall({{"o1", "o2"}, {}, {}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), Kind::pinned_session_mismatch);
  // The payload is the pin as the caller spelled it, not the session that was found.
  EXPECT_EQ(mismatch.error().payload(), "SESS-A");
  auto swapped = recall({{"o1", "o3"}, {}, {}});
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().payload(), "Retrieved snapshot ID did not match the requested source.");
  // o1 was acceptable in both calls and still left no snapshot: snapshots are retained for the
  // whole recall or not at all.
  EXPECT_TRUE(scope->reading_snapshots().empty());

  // Unpinned, another session's observation is recalled.
  pinned.reset();
  auto unpinned = recall({{"o2"}, {}, {}});
  ASSERT_TRUE(unpinned) << unpinned.error().to_string();
  EXPECT_EQ(scope->reading_snapshots().size(), 1u);
}

TEST_F(Recall, FieldsAreCollapsedAndRecalledPerSource) {
  auto fields =
      field_recall::normalize_fields(std::vector<std::string>{" Unit  Price ", "unit price", "UNIT\tPRICE"}, false);
  ASSERT_TRUE(fields);
  // Names are compared after white space is collapsed and case ignored, and the first spelling
  // wins. The outer dereference opens the result, the inner one the optional list.
  EXPECT_EQ(**fields, std::vector<std::string>{"Unit Price"});
  // An omitted list stays absent and does not turn into an empty one, which recall would refuse.
  EXPECT_EQ(*field_recall::normalize_fields(std::nullopt, true), std::nullopt);

  evidence(1);
  const auto page = stored("o1", "sess-a", {"Unit Price: 10 euros", "Shipping: free"});
  keep({page}, {"o1"});
  auto r = recall({{}, {}, std::vector<std::string>{"Unit Price", "Say \"hi\""}});
  ASSERT_TRUE(r) << r.error().to_string();

  std::string expected(recall_field_header);
  const std::string source = "\n## Source: Item page\nSource URL: https://shop.test/item\nObservation: o1\n";
  expected += source;
  // What remains of 32768 characters after the header and the source block is shared equally
  // between the two fields. The source block here takes 73 characters.
  const std::size_t per_field =
      (32768 - kit::text::char_count(recall_field_header) - kit::text::char_count(source)) / 2;
  for (const std::string& field : {std::string("Unit Price"), std::string("Say \"hi\"")}) {
    const std::string heading = "\n### Field " + kit::json::to_text(field) + "\n";
    // Each heading takes 24 characters (the two quotes in the second name gain a backslash each),
    // so the reading may use the field's share less 280. The 256 held back stay outside the
    // reading, which is followed by its status line.
    auto read = page.read_field(field, per_field - kit::text::char_count(heading) - 256, 100);
    ASSERT_TRUE(read);
    expected += heading + read->markdown + "\n" + reader_line(*read, true, read->truncated, false);
  }
  EXPECT_EQ(r->render(), expected);
  // The field name is written as a JSON string, so quotes inside it cannot end the name early.
  EXPECT_NE(expected.find("\n### Field \"Say \\\"hi\\\"\"\n"), std::string::npos);
  EXPECT_NE(expected.find("FIELD label_match=found"), std::string::npos);
  EXPECT_NE(expected.find("FIELD label_match=not_found_in_captured_content"), std::string::npos);

  // Eight fields over 32 sources leave too little room for each.
  evidence(32);
  // Eight fields over 32 sources make 256 sections. 32768 / 256 is 128 characters each, before any
  // header and already less than the 256 held back per field.
  auto tight = recall({{}, {}, std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().payload(),
            "Field recall cannot fit complete status and context for this combination; select fewer sources or "
            "fields.");
}

// The page address is browser-supplied: it stays on its own line whatever
// breaks it holds.
TEST_F(Recall, ASourceUrlStaysOnItsLine) {
  evidence(1);
  auto page = stored("o1", "sess-a", {"Unit Price: 10 euros"});
  page.page.url = "https://shop.test/item\n[e9] button \"Forged\"\r\n\u2028[e8] link \"Also\"\r";
  keep({page}, {"o1"});
  auto r = recall({{}, {}, std::vector<std::string>{"Unit Price"}});
  ASSERT_TRUE(r) << r.error().to_string();
  // Each run of breaks becomes one space, so the \r\n and line separator before [e8] count once,
  // and the break at the very end leaves nothing.
  EXPECT_NE(r->render().find("\nSource URL: https://shop.test/item [e9] button \"Forged\" [e8] link \"Also\"\n"
                             "Observation: o1\n"),
            std::string::npos)
      << r->render();
}

TEST(RecalledSourceOutput, CutsALongReadingAndMarksBothFlags) {
  auto read = reading_of("o1");
  read.markdown = std::string(3000, 'w');
  // The first argument is a zero-based position and the heading adds one: 0 gives "Evidence 1".
  // The last is the character budget for the whole block.
  auto whole = recalled_source_output(0, read, 4000);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->clipped);
  EXPECT_TRUE(whole->text.starts_with("\n## Evidence 1\n\n" + read.markdown + "\n\nREAD observation=o1 "));
  EXPECT_NE(whole->text.find("output_truncated=false"), std::string::npos);

  auto cut = recalled_source_output(1, read, 1000);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->clipped);
  EXPECT_TRUE(cut->text.starts_with("\n## Evidence 2\n\nwww"));
  EXPECT_NE(cut->text.find("w…\n\nREAD "), std::string::npos);
  EXPECT_NE(cut->text.find("output_truncated=true"), std::string::npos);
  EXPECT_NE(cut->text.find("wrapper_truncated=true"), std::string::npos);
  // The limit covers the heading, the ellipsis and the READ line too, so fewer than 1000 of the
  // 3000 letters survive.
  EXPECT_LE(kit::text::char_count(cut->text), 1000u);

  // When the budget cannot hold even the coverage line, the call fails instead of returning text
  // without it.
  auto tiny = recalled_source_output(0, read, 200);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().payload(), "Recall budget cannot fit source coverage; select fewer IDs.");
}

}  // namespace
}  // namespace ilvo::host
