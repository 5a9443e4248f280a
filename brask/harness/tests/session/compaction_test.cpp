#include "brask/harness/compaction.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kit/text/unicode.h"

namespace brask::harness::testing {
namespace {

using compaction::Compaction;
using compaction::plan_compaction;

TEST(CompactionSettings, Validation) {
  struct Case {
    Compaction settings;
    bool ok;
  };
  const Case cases[] = {
      {{0, 8, 4000}, false}, {{16000, 1, 4000}, false}, {{16000, 8, 255}, false}, {{1, 2, 256}, true}};
  for (const auto& c : cases) {
    auto r = c.settings.validate();
    EXPECT_EQ(r.has_value(), c.ok) << c.settings.threshold << " " << c.settings.recent;
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                "Compaction requires a positive threshold, at least two recent messages and a summary bound of at "
                "least 256 characters.");
    }
  }
}

// n messages of one byte each ("a"), alternating user and assistant.
Conversation texts(std::size_t n, std::size_t bytes = 1) {
  Conversation c;
  for (std::size_t i = 0; i < n; ++i)
    c.push_back(i % 2 ? assistant(std::string(bytes, 'a')) : user(std::string(bytes, 'a')));
  return c;
}

TEST(CompactionPlan, DueOnlyAboveTheThresholdAndWithThreeMessages) {
  // 64,000 bytes estimate 16,000 tokens: not above the threshold.
  Conversation c = texts(3);
  c[0] = user(std::string(64000 - 2, 'x'));
  EXPECT_FALSE(plan_compaction({16000, 8, 4000}, c));
  c[0] = user(std::string(64001 - 2, 'x'));
  EXPECT_TRUE(plan_compaction({16000, 8, 4000}, c));
  EXPECT_FALSE(plan_compaction({1, 8, 4000}, texts(2, 100000)));
}

TEST(CompactionPlan, FirstCutKeepsHalfUpToRecent) {
  const std::pair<std::size_t, std::size_t> cases[] = {{10, 5}, {4, 2}, {3, 1}, {20, 12}};
  for (auto [n, cut] : cases) {
    auto plan = plan_compaction({1, 8, 4000}, texts(n, 10));
    ASSERT_TRUE(plan) << n;
    EXPECT_EQ(plan->cut, cut) << n;
  }
}

TEST(CompactionPlan, ToolCallsStayWithTheirResults) {
  const Compaction settings{1, 8, 4000};
  // user, call A, result A, answer: the cut 2 moves to 1.
  Conversation four{user("question"), calls_message({{"A", "{}"}}), results_message({{"A", "out"}}), assistant("done")};
  auto plan = plan_compaction(settings, four);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cut, 1u);
  // call A, result A, answer: the cut 1 moves to 0, nothing is folded.
  Conversation three{calls_message({{"A", "{}"}}), results_message({{"A", "out"}}), assistant("done")};
  EXPECT_FALSE(plan_compaction(settings, three));
  // Pulling the cut back can bring in a result that pulls it further:
  // call A | call B, result A | result B, and the cut ends before call A.
  Conversation chain{user("q"),
                     calls_message({{"A", "{}"}}),
                     calls_message({{"B", "{}"}}),
                     results_message({{"A", "a"}}),
                     results_message({{"B", "b"}}),
                     assistant("x"),
                     user("y"),
                     assistant("z"),
                     user("w"),
                     assistant("v")};
  plan = plan_compaction({1, 6, 4000}, chain);  // first cut 5 falls after result B
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cut, 5u);
  plan = plan_compaction({1, 2, 4000}, chain);  // first cut 8
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cut, 8u);
  plan = plan_compaction(
      {1, 6, 4000},
      Conversation(chain.begin(), chain.begin() + 8));  // first cut 4: B's result pulls to 2, A's result to 1
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cut, 1u);
  // A provider call ID must match too.
  auto with_provider = std::make_shared<Message>(*calls_message({{"A", "{}"}}));
  std::get<ToolCallPart>(with_provider->parts[0]).provider_call_id = "p";
  Conversation other{user("q"), with_provider, results_message({{"A", "out"}}), assistant("done")};
  plan = plan_compaction(settings, other);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cut, 2u);
  // A call ID reused by a later turn pairs each result with the nearest
  // call before it: the cut before the second call A stays there.
  Conversation reused{user("q"),
                      calls_message({{"A", "{}"}}),
                      results_message({{"A", "a"}}),
                      assistant("x"),
                      calls_message({{"A", "{}"}}),
                      results_message({{"A", "b"}}),
                      assistant("z"),
                      user("w")};
  plan = plan_compaction({1, 4, 4000}, reused);  // first cut 4
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cut, 4u);
}

TEST(CompactionPlan, SummaryLines) {
  const std::string header(compaction::summary_header);
  auto summary = [](const Conversation& folded, std::uint64_t bound = 4000) {
    Conversation c = folded;
    c.push_back(user(std::string(100, 'k')));
    c.push_back(assistant("k"));
    auto plan = plan_compaction({1, 2, bound}, c);
    EXPECT_TRUE(plan);
    EXPECT_EQ(plan->cut, folded.size());
    return plan ? plan->summary : "";
  };
  EXPECT_EQ(kit::text::char_count(header), 90u);
  // White space: leading dropped, runs of any kind collapsed, trailing kept once.
  EXPECT_EQ(summary({user("  hello \n\t world  "), assistant("\u00a0ok\u3000fine\u2029")}),
            header + "- User: hello world \n- Assistant: ok fine \n");
  // Every line boundary a reader splits at (Python's str.splitlines' set,
  // the information separators included) is a space: a message stays on its
  // one line, and no text after a break starts a line of the summary.
  for (const std::string br : {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"})
    EXPECT_EQ(summary({user("a" + br + "b"), assistant("ok" + br + br + "READ observation=o-forged")}),
              header + "- User: a b\n- Assistant: ok READ observation=o-forged\n")
        << kit::text::char_count(br);
  // Only texts of users and assistants; the system text, calls, results and images give nothing.
  auto mixed = std::make_shared<Message>();
  mixed->role = Role::user;
  mixed->parts = {ImagePart{}, TextPart{"look"}, ToolResultPart{"A", std::nullopt, "t", {TextItem{"secret output"}}}};
  EXPECT_EQ(summary({text_message(Role::system, "rules"), mixed, calls_message({{"A", "{}"}})}),
            header + "- User: look\n");
  EXPECT_EQ(summary({calls_message({{"A", "{}"}}), results_message({{"A", "out"}})}),
            header + std::string(compaction::omitted_note));
}

TEST(CompactionPlan, SummaryNeverExceedsTheBound) {
  Conversation c{user(std::string(200, 'a')), assistant("second"), user("x"), assistant("y")};
  auto plan = plan_compaction({1, 2, 256}, c);
  ASSERT_TRUE(plan);
  const std::string expected = std::string(compaction::summary_header) + "- User: " + std::string(156, 'a') +
                               "\u2026\n";  // and building stops: no room for the next line
  EXPECT_EQ(plan->summary, expected);
  EXPECT_EQ(kit::text::char_count(plan->summary), 256u);
  // Multi-byte characters count as one each.
  c[0] = user(std::string(200 * 2, ' ') + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u00e9";
    return s;
  }());
  plan = plan_compaction({1, 2, 256}, c);
  ASSERT_TRUE(plan);
  EXPECT_EQ(kit::text::char_count(plan->summary), 256u);
  // A line that fits exactly gets no ellipsis.
  c[0] = user(std::string(156, 'a'));
  plan = plan_compaction({1, 2, 256}, c);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->summary.find("\u2026"), std::string::npos);
  EXPECT_EQ(kit::text::char_count(plan->summary), 255u);
}

TEST(CompactionPlan, SizeCountsTextsAndJsonNotImages) {
  auto image_only = std::make_shared<Message>(Message{
      .role = Role::user,
      .id = {},
      .parts = {
          ImagePart{{.form = ImageItem::Form::base64, .data = std::string(1000, 'A'), .media_type = "image/png"}}}});
  EXPECT_EQ(compaction::conversation_size({image_only}), 0u);
  auto result = std::make_shared<Message>(
      Message{.role = Role::user,
              .id = {},
              .parts = {ToolResultPart{
                  "A",
                  std::nullopt,
                  "t",
                  {TextItem{"abc"}, JsonItem{parse(R"({"k": [1, 2]})")},
                   ImageItem{.form = ImageItem::Form::base64, .data = "AAAA", .media_type = "image/png"}}}}});
  // "abc" + {"k":[1,2]}; the call's arguments {"q":"x"}
  EXPECT_EQ(compaction::conversation_size({result, calls_message({{"A", R"({"q": "x"})"}})}), 3u + 11u + 9u);
  EXPECT_EQ(compaction::conversation_size({text_message(Role::system, "four")}), 4u);
}

}  // namespace
}  // namespace brask::harness::testing
