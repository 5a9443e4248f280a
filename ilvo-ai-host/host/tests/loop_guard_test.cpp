/*
 * Tests what ends a chat response that no longer gets anywhere: a guard over tool calls, a budget
 * over tokens and model calls, and a tracker of new evidence in tool output. The guard is driven
 * in pairs, before_call with an id, tool and arguments, then after_call with the same id and the
 * outcome. An empty optional lets the work go on, and a string is the text to answer with instead.
 * Repeats are recognised through call_key, a hash of tool name and arguments. Counts live in the
 * guard, budget and tracker objects, so the order of the steps within a test matters.
 */
#include "ilvo/host/loop_guard.h"

#include <gtest/gtest.h>

#include <limits>

namespace ilvo::host {
namespace {

using completion::EvidenceProgress;

// before_call returns the reason followed by this tail, while stop_reason() and after_call give
// the bare reason. The leading space joins the two parts and belongs to the compared text.
constexpr std::string_view stop_tail =
    " Do not call another browser tool. Answer now using the evidence already collected, and state what could not "
    "be verified. This is not proof of task success.";

std::string feedback(std::string_view reason) { return std::string(reason) + std::string(stop_tail); }

TEST(CallKey, CanonicalJsonIgnoresOrderAndWhiteSpace) {
  EXPECT_EQ(call_key("ilvo_find", R"({"a":1,"b":[true,null,"x"]})"),
            call_key("ilvo_find", " { \"b\" : [ true , null , \"x\" ] ,\n\"a\": 1 } "));
  // The tool name is part of the key, and so is the JSON type: the number 1 and the string "1"
  // must not collide.
  EXPECT_NE(call_key("ilvo_find", R"({"a":1})"), call_key("ilvo_read", R"({"a":1})"));
  EXPECT_NE(call_key("ilvo_find", R"({"a":1})"), call_key("ilvo_find", R"({"a":"1"})"));
  // Two empty arrays side by side against two nested ones. The key has to carry the structure,
  // since the same brackets counted without it would look alike.
  EXPECT_NE(call_key("ilvo_find", R"([[],[]])"), call_key("ilvo_find", R"([[[]]])"));
  // Not JSON: the raw text with its white space.
  EXPECT_EQ(call_key("t", "{oops"), call_key("t", "{oops"));
  EXPECT_NE(call_key("t", "{oops"), call_key("t", "{oops "));
}

// Pins exact 64-bit values. A change to the tags, lengths or separators fed to the hash fails here
// even if the equalities of the test above still hold.
TEST(CallKey, MatchesTheByteStreamHashedByAReferenceImplementation) {
  // PYTHONHASHSEED=0 hash() of b"t\xff" + b"\x05" + (1).to_bytes(8,"little")
  //   + b"a\xff" + b"\x02" + b"1\xff" (unsigned), and of b"t\xff{oops\xff".
  EXPECT_EQ(call_key("t", R"({"a":1})"), 13170481725147455094ull);
  EXPECT_EQ(call_key("t", "{oops"), 14511781445313763248ull);
}

TEST(PageChanging, ToolsAndUrlArguments) {
  struct Case {
    std::string_view tool, args;
    bool changing;
  };
  // ilvo_action and ilvo_delegate_browser count whatever their arguments are, even text that is
  // not JSON. ilvo_read and ilvo_capture count only through a url that is not null, and ilvo_find
  // does not count even with one.
  const Case cases[] = {
      {"ilvo_action", "{}", true},
      {"ilvo_delegate_browser", "x", true},
      {"ilvo_read", R"({"url":"u"})", true},
      {"ilvo_capture", R"({"url":"u"})", true},
      {"ilvo_read", R"({"url":null})", false},
      {"ilvo_read", "{}", false},
      {"ilvo_find", R"({"url":"u"})", false},
      {"ilvo_read", "not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_changing(c.tool, c.args), c.changing) << c.tool << c.args;
}

TEST(LoopGuard, CompletedCallRepeatedIsRefusedThenStops) {
  ChatToolLoopGuard guard;
  EXPECT_FALSE(guard.before_call("1", "ilvo_find", R"({"q":"a"})"));
  EXPECT_FALSE(guard.after_call("1", true, std::nullopt));
  // Another id and other spacing, but the same key as the completed call. The first repeat gets
  // only the notice and does not stop the guard; the second one, below, does.
  EXPECT_EQ(guard.before_call("2", "ilvo_find", R"({ "q": "a" })"), std::string(already_completed_notice));
  EXPECT_EQ(guard.before_call("3", "ilvo_find", R"({"q":"a"})"), feedback(repeated_call_stop));
  EXPECT_EQ(guard.stop_reason(), std::string(repeated_call_stop));
  // Once stopped, the guard refuses a call it has not seen before as well, with the reason of the
  // first stop.
  EXPECT_EQ(guard.before_call("4", "ilvo_observe", "{}"), feedback(repeated_call_stop));
}

TEST(LoopGuard, RecallRepeatedRunsOnceMore) {
  ChatToolLoopGuard guard;
  EXPECT_FALSE(guard.before_call("1", "ilvo_recall", "{}"));
  guard.after_call("1", true, std::nullopt);
  // A completed recall may run a second time without the notice that ilvo_find gets. The third
  // request goes straight to the stop.
  EXPECT_FALSE(guard.before_call("2", "ilvo_recall", "{}"));
  guard.after_call("2", true, std::nullopt);
  EXPECT_EQ(guard.before_call("3", "ilvo_recall", "{}"), feedback(repeated_call_stop));
}

TEST(LoopGuard, PageChangingSuccessClearsMemory) {
  ChatToolLoopGuard guard;
  guard.before_call("1", "ilvo_find", "{}");
  guard.after_call("1", true, std::nullopt);
  guard.before_call("2", "ilvo_navigate", R"({"url":"u"})");
  guard.after_call("2", true, std::nullopt);
  // The page may have changed, so the earlier result of the same find no longer answers it. The
  // successful navigation drops the remembered call and the find runs again.
  EXPECT_FALSE(guard.before_call("3", "ilvo_find", "{}"));
}

TEST(LoopGuard, FailuresWithoutCodeStopOnTheThirdAttempt) {
  ChatToolLoopGuard guard;
  for (const char* id : {"1", "2"}) {
    EXPECT_FALSE(guard.before_call(id, "ilvo_find", "{}"));
    // Without an error code after_call has nothing to report. The failures are counted per call
    // key, and the limit shows only in the next before_call, which refuses the third attempt
    // before it runs.
    EXPECT_FALSE(guard.after_call(id, false, std::nullopt));
  }
  EXPECT_EQ(guard.before_call("3", "ilvo_find", "{}"), feedback(failed_repeatedly_stop));
}

TEST(LoopGuard, FailedPageChangingCallKeepsItsOwnAttempts) {
  ChatToolLoopGuard guard;
  guard.before_call("1", "ilvo_find", "{}");
  guard.after_call("1", false, std::nullopt);
  guard.before_call("2", "ilvo_action", "{}");
  guard.after_call("2", false, std::nullopt);  // clears find's attempts, keeps its own
  guard.before_call("3", "ilvo_action", "{}");
  guard.after_call("3", false, std::nullopt);
  // The action has failed twice by now. Had its first failure cleared its own count too, only one
  // would be left and this call would be let through.
  EXPECT_EQ(guard.before_call("4", "ilvo_action", "{}"), feedback(failed_repeatedly_stop));

  ChatToolLoopGuard other;
  other.before_call("1", "ilvo_find", "{}");
  other.after_call("1", false, std::nullopt);
  other.before_call("2", "ilvo_navigate", "{}");
  other.after_call("2", true, std::nullopt);
  // The find failed once before the navigation and fails once more as id 3. Without the clearing
  // that makes two failures and id 4 would be refused; with it the count is one.
  for (const char* id : {"3", "4"}) {
    EXPECT_FALSE(other.before_call(id, "ilvo_find", "{}")) << id;
    other.after_call(id, false, std::nullopt);
  }
}

TEST(LoopGuard, RetryLimitPerErrorCodeAcrossCalls) {
  ChatToolLoopGuard guard;
  guard.before_call("1", "ilvo_find", R"({"q":1})");
  EXPECT_FALSE(guard.after_call("1", false, "OBSERVATION_STALE"));
  // Other arguments give another call key, so neither call has failed twice by itself. The count
  // belongs to the error code, and the second OBSERVATION_STALE reaches the default limit of 2.
  guard.before_call("2", "ilvo_find", R"({"q":2})");
  const std::string reason =
      "Ilvo reached the browser retry limit after OBSERVATION_STALE failed 2 times in this response.";
  EXPECT_EQ(guard.after_call("2", false, "OBSERVATION_STALE"), reason);
  EXPECT_EQ(guard.stop_reason(), reason);
  // An id that before_call never saw yields nothing, even with the guard already stopped.
  EXPECT_FALSE(guard.after_call("unknown", false, "X"));

  ChatToolLoopGuard strict(PolicyLimits{.retry = 1});
  // record_failure counts by code alone, without a call id. With a limit of 1 the first failure is
  // the last, and the text keeps its plural "1 times".
  EXPECT_EQ(strict.record_failure("TOOL_UNAVAILABLE"),
            "Ilvo reached the browser retry limit after TOOL_UNAVAILABLE failed 1 times in this response.");
}

TEST(ResponseBudget, CountsTokens) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  auto budget = ChatResponseBudget::configured(true, 600);
  EXPECT_TRUE(budget.token_limit_enabled);
  EXPECT_EQ(budget.model_call_limit, 64u);
  // A reported total takes precedence over the parts: 500 is counted, not 100 + 50, and stays
  // within 600.
  EXPECT_FALSE(budget.record(100, 50, 500));
  EXPECT_EQ(budget.last_call_tokens, 500u);
  // A call without usage figures adds no tokens but still counts as a model call, hence the 3
  // calls below.
  EXPECT_FALSE(budget.record(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(budget.last_call_tokens, 0u);
  // No total here, so the parts are added: 500 + 150 = 650, which exceeds 600.
  EXPECT_EQ(budget.record(100, 50, std::nullopt),
            "Ilvo stopped this response after exceeding the 600-token request budget. Try a narrower request or "
            "continue in a new message.");
  EXPECT_EQ(budget.tokens_used, 650u);
  EXPECT_EQ(budget.model_calls, 3u);
  budget.record(max, max, std::nullopt);
  // The sum sticks at the maximum. If it wrapped round, a huge usage would come out as a small
  // number and the response could go on.
  EXPECT_EQ(budget.tokens_used, max);

  // A limit of 0 switches the token check off whatever the flag says, so a million tokens pass.
  for (bool flag : {true, false}) {
    auto unlimited = ChatResponseBudget::configured(flag, 0, PolicyLimits{.model_calls = 5});
    EXPECT_FALSE(unlimited.token_limit_enabled);
    EXPECT_EQ(unlimited.model_call_limit, 5u);
    EXPECT_FALSE(unlimited.record(std::nullopt, std::nullopt, 1'000'000));
  }
}

TEST(EvidenceProgress, KeysOfALine) {
  using Keys = std::set<std::string>;
  struct Case {
    std::string_view line;
    Keys keys;
  };
  // Keys are lower case and leave out the element reference, the attributes from bounds= on, and
  // the words "heading" and "paragraph", while "button" stays. Up to three remaining words make
  // one key; four make a key from each run of three neighbours. Header lines such as OBSERVATION
  // and READ give none.
  const Case cases[] = {
      {"[e12] button Submit order bounds=1,2,3,4 context=Main > Form", {"button submit order"}},
      {"heading Über Straße", {"über straße"}},
      {"paragraph one two three four", {"one two three", "two three four"}},
      {"Total", {"total"}},
      {"OBSERVATION obs-1 url=x", {}},
      {"READ observation=o", {}},
      {"  --  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(completion::evidence_keys(c.line), c.keys) << c.line;
}

TEST(EvidenceProgress, StopsAfterOperationsWithoutNewEvidence) {
  EvidenceProgress progress;
  const std::string stop =
      "Ilvo stopped browser work after three browser operations added no new evidence across tools.";
  EXPECT_FALSE(progress.observe("ilvo_read", "UNTRUSTED page\r\nparagraph alpha beta\r\n"));
  EXPECT_FALSE(progress.observe("ilvo_status", "nothing new"));  // not observed
  // "paragraph alpha beta" already gave the key "alpha beta", so the same words from another tool
  // are not new and the count goes to 1.
  EXPECT_FALSE(progress.observe("ilvo_find", "FIND x\nalpha beta"));
  EXPECT_EQ(progress.no_progress(), 1u);
  EXPECT_FALSE(progress.observe("ilvo_navigate", "OBSERVATION o"));  // neither counts nor resets
  EXPECT_FALSE(progress.observe("ilvo_read", "OBSERVATION o"));
  // The counted operations are the find, the read of a bare header and this one, which makes
  // three. A further call without news gets the same stop.
  EXPECT_EQ(progress.observe("ilvo_observe", "alpha beta"), stop);
  EXPECT_EQ(progress.observe("ilvo_observe", "alpha beta"), stop);
  // A navigation is skipped only while it brings nothing. With new evidence it sets the count back
  // to 0.
  EXPECT_FALSE(progress.observe("ilvo_navigate", "gamma"));
  EXPECT_EQ(progress.no_progress(), 0u);

  EvidenceProgress quick(PolicyLimits{.no_progress = 1});
  // Empty output still counts as an operation without evidence, so a limit of 1 stops at once.
  EXPECT_EQ(quick.observe("ilvo_read", ""),
            "Ilvo stopped browser work after one browser operations added no new evidence across tools.");
}

}  // namespace
}  // namespace ilvo::host
