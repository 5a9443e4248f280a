/*
 * Tests the steps between a decision request and its provider: prepare_request, which answers
 * trivial questions itself and checks the rest, and the size limit in dispatch_decision. The
 * helpers choice and request_of build requests through the JSON reader, so the tests start from
 * parsed input. No model runs here; the dispatch cases use a local profile with an executable path
 * that does not exist and expect refusal before it matters.
 */
#include "ilvo/host/delegate/dispatch.h"

#include <gtest/gtest.h>

#include "kit/json/json.h"

namespace ilvo::host::delegate {
namespace {

namespace json = kit::json;

json::Value choice(std::vector<std::string> labels, json::Value instructions = json::Value("pick")) {
  json::Object criteria;
  // Labels are object keys, so repeating one gives a single option rather than two.
  for (auto& l : labels) criteria.insert_or_assign(l, json::Value("an option"));
  return json::Value(json::Object{{"type", json::Value("choice")},
                                  {"instructions", std::move(instructions)},
                                  {"criteria", json::Value(std::move(criteria))}});
}

brask::decision::DecisionRequest request_of(json::Object questions) {
  auto r = json::from_value<brask::decision::DecisionRequest>(json::Value(json::Object{
      {"model", json::Value("m")}, {"state", json::Value(json::Object{})}, {"questions", json::Value(questions)}}));
  // Returning a default request after a failed parse lets the test go on and report, where
  // dereferencing the error would be undefined.
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(brask::decision::DecisionRequest{});
}

TEST(DelegateLocalRequest, PrepareTakesOutSingleOptionChoices) {
  json::Object questions;
  questions.insert_or_assign("b", choice({"only"}));
  questions.insert_or_assign("Z", choice({"x"}));
  // Two options keep this question in the request. Its instructions are an object, which shows
  // that they need not be text.
  questions.insert_or_assign("a", choice({"p", "q"}, json::Value(json::Object{{"k", json::Value(1)}})));
  auto prepared = prepare_request(request_of(questions));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_EQ(prepared->request.questions.size(), 1u);
  EXPECT_TRUE(prepared->request.questions.contains("a"));
  ASSERT_EQ(prepared->deterministic.size(), 2u);
  // The answers are ordered by byte value, so upper-case "Z" comes before "b" although it was
  // inserted later.
  EXPECT_EQ(prepared->deterministic.begin()->first, "Z");
  // A lone option needs no model: it is chosen with the full weight of 1.0.
  EXPECT_EQ(std::get<brask::decision::ChoiceAnswer>(prepared->deterministic.at("b")),
            (brask::decision::ChoiceAnswer{"only", {{"only", 1.0}}, 1.0}));
}

TEST(DelegateLocalRequest, PrepareRefusals) {
  const std::string bounded = "Local decisions require a bounded request with 1 to 64 questions.";
  const auto many = [](int n) {
    json::Object q;
    for (int i = 0; i < n; ++i) q.insert_or_assign("q" + std::to_string(i), choice({"a", "b"}));
    return q;
  };
  // A request with no questions and one whose questions are all answered in advance fail with
  // different texts: the first breaks the bound on the incoming request, the second leaves nothing
  // to ask. A lone blank label is not answered in advance, so it stays and fails the rule of 2 to
  // 255 named options.
  struct Case {
    const char* name;
    json::Object questions;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"64 questions", many(64), ""},
      {"65 questions", many(65), bounded},
      {"no question", {}, bounded},
      {"null instructions",
       {{"q", choice({"a", "b"}, json::Value())}},
       "Decision questions need IDs and instructions."},
      {"blank instructions",
       {{"q", choice({"a", "b"}, json::Value(" "))}},
       "Decision questions need IDs and instructions."},
      {"blank id", {{" ", choice({"a", "b"})}}, "Decision questions need IDs and instructions."},
      {"every question deterministic",
       {{"q", choice({"only"})}},
       "Supply state and between 1 and 64 decision questions."},
      {"single blank label stays and is refused",
       {{"q", choice({" "})}},
       "Decision choice q needs 2 to 255 named options."},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_request(request_of(c.questions));
    EXPECT_EQ(prepared ? std::string() : prepared.error().payload(), c.expected) << c.name;
  }
}

TEST(DelegateDispatch, RequestOverItsLimitContactsNoProvider) {
  // A local profile whose executable does not exist: the limit is checked
  // before any child could be started.
  const ResolvedProfile local{"m", LocalBackend{"/nonexistent/ilvo-ai-host", brask::config::ModelStore("/models")}};
  const auto sized = [](std::size_t bytes) {
    json::Value v(json::Object{{"model", json::Value("m")}, {"pad", json::Value(std::string())}});
    // Measures the text with empty padding; each "x" then adds one byte, as it needs no escaping.
    // The wanted size must be at least this base, or the unsigned subtraction wraps.
    const std::size_t base = json::to_text(v).size();
    v.as_object()["pad"] = json::Value(std::string(bytes - base, 'x'));
    EXPECT_EQ(json::to_text(v).size(), bytes);
    return v;
  };
  auto over = dispatch_decision(sized(80'001), local, DelegateSettings{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "Could not configure the model provider: Decision context exceeds the request limit; focus the task "
            "explicitly.");
  // Exactly 80,000 bytes passes the size check, so the next refusal shows: the value has no state
  // or questions and is not a valid decision request.
  auto at_limit = dispatch_decision(sized(80'000), local, DelegateSettings{});
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().payload(), "Invalid local decision request.");
}

}  // namespace
}  // namespace ilvo::host::delegate
