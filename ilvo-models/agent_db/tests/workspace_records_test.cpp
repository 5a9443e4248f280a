/*
 * Checks the readers that turn stored JSON text into workspace records: pages, projects,
 * decisions, token usage and session lists. Each group pairs accepted input, compared field by
 * field, with a table of texts and the start of the outcome they must give. Records can be written
 * as objects or as arrays whose entries go by position, and the two forms differ in what may be
 * left off. The exact error wording matters, since the loading tests expect the same messages
 * behind a common prefix.
 */
#include "ilvo/models/workspace/records.h"

#include "ilvo/models/agent/profile_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "read_table.h"

namespace ilvo::models::workspace {
namespace {

using namespace testing;

TEST(WorkspacePagesRead, DefaultsNullsAndArrayForms) {
  // Whitespace around the document is allowed, while other text after it is an error, as the "{}
  // x" case in the next test shows.
  auto empty = parse_workspace_pages(" {} \n");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, WorkspacePages{});

  auto page = parse_workspace_pages(
      R"({"pageTabs":[{},{"id":"Session2","sessionNumber":7,"lastOpenedAt":5,"url":null,
          "navigationHistory":{"urls":["a","b"],"currentIndex":1},"isNetworkPaused":true}],
          "selectedPageTabID":null})");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->pageTabs.size(), 2u);
  // An empty object gives a page with every field at its default.
  EXPECT_EQ(page->pageTabs[0], WorkspacePage{});
  const auto& tab = page->pageTabs[1];
  EXPECT_EQ(tab.id, "Session2");
  EXPECT_EQ(tab.lastOpenedAt, 5.0);
  // An explicit null leaves an optional field unset, just like leaving it off.
  EXPECT_FALSE(tab.url);
  EXPECT_EQ(tab.navigationHistory, (WorkspaceNavigationHistory{{"a", "b"}, 1}));
  EXPECT_TRUE(tab.isNetworkPaused);
  EXPECT_FALSE(page->selectedPageTabID);

  // Array forms: every trailing value may be left off.
  auto arrays = parse_workspace_pages(R"([[["Session1"], ["Session3", null, [["u"], 0]]], "Session1"])");
  // The outer array holds the tabs and then the selected id. In the second tab the null fills the
  // second place so that the history can stand in the third.
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(arrays->pageTabs[0].id, "Session1");
  EXPECT_EQ(arrays->pageTabs[1].navigationHistory->urls, std::vector<std::string>{"u"});
  EXPECT_EQ(arrays->selectedPageTabID, "Session1");
  EXPECT_EQ(parse_workspace_pages("[]").value(), WorkspacePages{});
}

TEST(WorkspacePagesRead, ErrorsCarryMessageAndPosition) {
  // Unknown keys in a page are skipped: "ID" passes and the null for isNetworkPaused is what
  // fails. A page has six array places, so in the "trailing characters" case column 45 is the
  // seventh entry. History has no defaults, so urls and currentIndex must both be given.
  run_table(
      {
          {R"({"pageTabs":null})", "invalid type: null, expected a sequence at line 1 column 16"},
          {R"({"pageTabs":[{"navigationHistory":{"urls":[]}}]})", "missing field `currentIndex` at line 1"},
          {R"({"pageTabs":[{"navigationHistory":{"currentIndex":0}}]})", "missing field `urls` at line 1"},
          {R"({"pageTabs":[{"navigationHistory":{"urls":[],"currentIndex":-1}}]})", "invalid value: integer `-1`"},
          {R"({"pageTabs":[{"navigationHistory":{"urls":[],"currentIndex":1.0}}]})", "invalid type: floating point"},
          {R"({"pageTabs":[{"navigationHistory":[["u"]]}]})",
           "invalid length 1, expected struct WorkspaceNavigationHistory with 2 elements"},
          {R"({"pageTabs":[{"id":"Session1","id":"Session2"}]})", "duplicate field `id` at line 1"},
          {R"({"pageTabs":[{"ID":"x","isNetworkPaused":null}]})", "invalid type: null, expected a boolean"},
          {R"({"pageTabs":[["a",null,null,null,null,false,1]]})", "trailing characters at line 1 column 45"},
          {R"({} x)", "trailing characters at line 1 column 4"},
          {"", "EOF while parsing"},
      },
      parse_workspace_pages);
  // With the three containers around it this makes 132 open levels. They sit under the unknown key
  // "x", so depth is limited in skipped values too, and as nothing is closed the limit must be hit
  // before the end of input is reported.
  std::string deep(129, '[');
  deep = R"({"pageTabs":[{"x":)" + deep;
  EXPECT_TRUE(outcome(parse_workspace_pages(deep)).starts_with("recursion limit exceeded"));
}

TEST(WorkspaceProjectsRead, ProjectsAndTheirModels) {
  EXPECT_EQ(parse_workspace_projects("{}").value(), WorkspaceProjects{});
  auto read = parse_workspace_projects(
      R"({"projects":[{"id":"P1","name":"One","model":null,"groupIDs":["g"],"chat":{}},
                      {"id":"P2","name":"Two","model":{"model_id":"m","speed":"flex"},"groupIDs":[],"chat":{},
                       "sessionOrder":["Session4"]},
                      ["P3","Three",["m2"],[],{}]],
          "selectedProjectID":"P2"})");
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->projects.size(), 3u);
  EXPECT_FALSE(read->projects[0].model);
  EXPECT_TRUE(read->projects[0].sessionOrder.empty());
  // The model gives no effort, so "medium" is filled in; the array form ["m2"] below gets both
  // defaults.
  EXPECT_EQ(read->projects[1].model, (WorkspaceProjectModel{"m", "medium", "flex"}));
  EXPECT_EQ(read->projects[1].sessionOrder, std::vector<std::string>{"Session4"});
  EXPECT_EQ(read->projects[2].model, (WorkspaceProjectModel{"m2", "medium", "standard"}));
  EXPECT_EQ(read->selectedProjectID, "P2");

  // Unlike pages, projects and their models refuse unknown keys. In the array form only the sixth
  // place, sessionOrder, may be left off: five entries pass and four fail. A null model is
  // accepted, but a null effort is not, because effort has a default and is not optional.
  run_table(
      {
          {R"({"projects":[{"id":"P","name":"n","groupIDs":[],"chat":{},"color":"red"}]})",
           "unknown field `color`, expected one of `id`, `name`, `model`, `groupIDs`, `chat`, `sessionOrder` at line "
           "1"},
          {R"({"projects":[{"id":"P","name":"n"}]})", "missing field `groupIDs`"},
          {R"({"projects":[{"name":"n"}]})", "missing field `id`"},
          {R"({"projects":[["P","n"]]})", "invalid length 2, expected struct WorkspaceProject with 6 elements"},
          // `model` may be null but not left off the array form.
          {R"({"projects":[["P","n",null,[]]]})", "invalid length 4"},
          {R"({"projects":[["P","n",null,[],{}]]})", "ok"},
          {R"({"projects":[{"id":"P","name":"n","groupIDs":[],"chat":{},"model":{"model_id":"m","x":1}}]})",
           "unknown field `x`, expected one of `model_id`, `effort`, `speed`"},
          {R"({"projects":[{"id":"P","name":"n","groupIDs":[],"chat":{},"model":{"model_id":"m","effort":null}}]})",
           "invalid type: null, expected a string"},
          {R"({"projects":[{"id":"P","name":"n","groupIDs":[],"chat":{},"model":[]}]})",
           "invalid length 0, expected struct WorkspaceProjectModel with 3 elements"},
      },
      parse_workspace_projects);
}

TEST(WorkspaceProjectsRead, ModelFromValueHasNoPosition) {
  struct ValueCase {
    std::string_view json;
    std::string_view expected;
  };
  for (const auto& c : std::vector<ValueCase>{
           {R"({"model_id":"m"})", "ok"},
           {R"(["m"])", "ok"},
           {R"(["m","high","priority"])", "ok"},
           {R"([])", "invalid length 0, expected struct WorkspaceProjectModel with 3 elements"},
           {R"(["m","high","priority","x"])", "invalid length 4, expected fewer elements in array"},
           {R"({"model_id":"m","effort":null})", "invalid type: null, expected a string"},
           {R"({"effort":"max"})", "missing field `model_id`"},
       }) {
    // The text is parsed to a generic value first, so the reader under test never sees line or
    // column.
    auto value = kit::json::from_text<kit::json::Value>(c.json);
    ASSERT_TRUE(value);
    auto r = parse_workspace_project_model(*value);
    std::string got = outcome(r);
    // The success text is cut to "ok", and errors are compared in full, so a position added to the
    // message would fail here. Too many entries also read differently from the text form: "invalid
    // length 4" instead of "trailing characters".
    EXPECT_EQ(got.starts_with("ok") ? std::string("ok") : got, c.expected) << c.json;
    if (!r) {
      EXPECT_FALSE(r.error().has_position()) << c.json;
    }
  }
  auto plain = parse_workspace_project_model(kit::json::from_text<kit::json::Value>(R"(["m"])").value());
  EXPECT_EQ(*plain, (WorkspaceProjectModel{"m", "medium", "standard"}));
}

TEST(WorkspaceDecisionRead, StatusForms) {
  EXPECT_EQ(parse_workspace_decision("{}").value(), WorkspaceDecision{});
  // A status may also be an object with the variant as its one key and null as the value, so
  // {"limit":null} equals "limit".
  auto d = parse_workspace_decision(R"({"status":{"limit":null},"actions":3,"confidence":0})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(*d, (WorkspaceDecision{WorkspaceDecisionStatus::limit, 3, 0.0}));
  // A null status fails at column 11, where the null begins. 1e3 is a whole number but written as
  // floating point, so it is refused as a count.
  run_table(
      {
          {R"({"status":"done"})", "ok"},
          {R"(["blocked", 2, 0.5])", "ok"},
          {R"({"status":"Done"})",
           "unknown variant `Done`, expected one of `done`, `uncertain`, `blocked`, `stalled`, `limit`"},
          {R"({"status":null})", "expected value at line 1 column 11"},
          {R"({"actions":-1})", "invalid value: integer `-1`"},
          {R"({"actions":1e3})", "invalid type: floating point"},
          {"null", "invalid type: null, expected struct WorkspaceDecision"},
      },
      parse_workspace_decision);
}

TEST(WorkspaceUsageRead, MapsOrderByKeyLaterDuplicateWins) {
  // The key "b" is given twice, which a map allows; within one usage record a repeated field such
  // as inputTokens is an error.
  auto usage = parse_workspace_usage(
      R"({"b":{"reportedModelCalls":4},"ab":{"modelCalls":2,"reportedModelCalls":9},"a":{},
          "b":{"reportedModelCalls":5,"providerReportedCostUSD":1,"contextPricingUsage":[1,2]}})");
  ASSERT_TRUE(usage) << usage.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *usage) keys.push_back(k);
  // The keys come back sorted as text, not in the order of the document.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(usage->at("a"), WorkspaceTokenUsage{});
  EXPECT_EQ(usage->at("ab").modelCalls, 2u);  // given wins over the reported count
  EXPECT_EQ(usage->at("b").modelCalls, 5u);   // the later "b" replaced the earlier
  EXPECT_EQ(usage->at("b").providerReportedCostUSD, 1.0);
  // The array [1,2] fills the first two places and the missing third becomes 0.
  EXPECT_EQ(usage->at("b").contextPricingUsage, (WorkspaceContextPricingUsage{1, 2, 0}));

  // 18446744073709551615 is the largest unsigned 64-bit value and passes; one more no longer fits
  // an integer and is reported as a wrong type.
  run_table(
      {
          {R"({"k":{"inputTokens":18446744073709551615}})", "ok"},
          {R"({"k":{"inputTokens":18446744073709551616}})", "invalid type"},
          {R"({"k":{"inputTokens":-1}})", "invalid value: integer `-1`"},
          {R"({"k":{"inputTokens":1.5}})", "invalid type: floating point"},
          {R"({"k":{"modelCalls":null}})", "ok"},
          {R"({"k":{"inputTokens":1,"inputTokens":2}})", "duplicate field `inputTokens`"},
          {"null", "invalid type: null, expected a map"},
          {"[]", "invalid type: sequence, expected a map"},
      },
      parse_workspace_usage);
}

TEST(WorkspaceSessionListRead, ProfileQueryLists) {
  using List = std::vector<agent::BrowserSessionRecord>;
  EXPECT_TRUE(kit::json::from_text<List>("[]").value().empty());
  auto list = kit::json::from_text<List>(R"([{"id":"Session3","group_id":null,"created_at":7,"name":null}])");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->at(0).id, "Session3");
  EXPECT_FALSE(list->at(0).group_id);
  EXPECT_FALSE(list->at(0).name);
  EXPECT_EQ(list->at(0).created_at, 7);
  auto arrays = kit::json::from_text<List>(R"([["Session4","Group2","Tab",9],["Session5",null,null,-3]])");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  // The array form has the name before created_at, while the struct declares created_at before the
  // name, so the last two values change places here.
  EXPECT_EQ(arrays->at(0), (agent::BrowserSessionRecord{"Session4", "Group2", 9, "Tab"}));
  EXPECT_EQ(arrays->at(1), (agent::BrowserSessionRecord{"Session5", std::nullopt, -3, std::nullopt}));
  // In the first case the unknown "extra" is skipped and column 28 is the brace that closes the
  // record, where the missing field is noticed. For ["S",null] the reported length is 3 although
  // two entries are given, because the name is counted as passed.
  run_table(
      {
          {R"([{"id":"Session3","extra":1}])", "missing field `created_at` at line 1 column 28"},
          {R"([{"created_at":1}])", "missing field `id`"},
          {R"([{"id":"S","created_at":1,"created_at":2}])", "duplicate field `created_at`"},
          {R"([{"id":"S","created_at":1.5}])", "invalid type: floating point `1.5`, expected i64"},
          // A left-off name still leaves created_at missing; group_id must be given, if only as null.
          {R"([["S",null]])", "invalid length 3, expected struct BrowserSessionRecord with 4 elements"},
          {R"([["S"]])", "invalid length 1, expected struct BrowserSessionRecord with 4 elements"},
          {R"([["S",null,null,1,2]])", "trailing characters"},
      },
      [](std::string_view text) { return kit::json::from_text<List>(text); });
}

}  // namespace
}  // namespace ilvo::models::workspace
