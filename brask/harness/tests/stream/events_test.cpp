/*
 * Checks how provider stream events turn into host notices and how usage reports turn into token
 * counts. One test feeds single events of several provider dialects to decode_provider_stream and
 * compares both the notices a recorder collected and the outcome: terminal, not terminal or an
 * error. The others start from an empty JSON object, fold reports into it with merge_usage in
 * arrival order, then read it back through read_token_usage or as compact JSON. Merging comes
 * before reading, because the counts are worked out from the combined object and not report by
 * report.
 */
#include "brask/harness/stream/events.h"

#include <gtest/gtest.h>

#include "../session/fixtures.h"

#include "kit/json/json.h"
#include "kit/json/writer.h"

namespace brask::harness {
namespace {

using config::ProviderKind;
namespace json = kit::json;

using harness::testing::parse;

// Text and usage share one string, so the comparison also fixes the order in which notices arrive.
// The brackets make an empty text visible: it is recorded as text[] and differs from no call at
// all.
struct Recorder {
  std::string notices;
  void text(std::string_view t) { notices += "text[" + std::string(t) + "]"; }
  void usage(const json::Value& u) { notices += "usage" + json::to_compact(u); }
};

TEST(StreamEvents, NoticesTerminalAndFailures) {
  struct Case {
    ProviderKind kind;
    std::string_view event;
    std::string notices;
    std::string outcome;  // "terminal", "" or the error
  };
  const std::string interrupted = "The provider interrupted the response. Check your model settings and try again.";
  // Reasoning and thinking events leave both expectations empty: they decode without error but
  // reach no callback. Empty content still produces text[]. A null usage is skipped in the
  // openrouter rows, whereas a completed openai response that lacks usage is reported as
  // usagenull.
  const Case cases[] = {
      {ProviderKind::openai, R"({"type":"response.output_text.delta","delta":"Hi"})", "text[Hi]", ""},
      {ProviderKind::openai, R"({"type":"response.refusal.delta","delta":"No"})", "text[No]", ""},
      {ProviderKind::openai, R"({"type":"response.reasoning_text.delta","delta":"x"})", "", ""},
      {ProviderKind::openai, R"({"type":"response.completed","response":{"output":[]}})", "usagenull", "terminal"},
      {ProviderKind::openai, R"({"type":"response.failed"})", "", interrupted},
      {ProviderKind::openai, R"({"type":"response.incomplete"})", "", interrupted},
      {ProviderKind::anthropic, R"({"type":"error","error":{"type":"overloaded_error"}})", "", interrupted},
      {ProviderKind::anthropic, R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"t"}})",
       "", ""},
      {ProviderKind::anthropic, R"({"type":"message_start","message":{"usage":{"input_tokens":3}},"usage":{"x":1}})",
       R"(usage{"input_tokens":3}usage{"x":1})", ""},
      {ProviderKind::anthropic, R"({"type":"message_stop"})", "", "terminal"},
      {ProviderKind::gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"th","thought":true},{"text":"A"},{"text":"B","thought":false}]}}]})",
       "text[A]text[B]", ""},
      {ProviderKind::gemini, R"({"usageMetadata":{"promptTokenCount":1},"promptFeedback":{"blockReason":"SAFETY"}})",
       R"(usage{"promptTokenCount":1})", "The provider blocked this prompt."},
      {ProviderKind::gemini, R"({"candidates":[{"finishReason":"STOP"}]})", "", "terminal"},
      {ProviderKind::ollama, R"({"message":{"content":"a"},"done":false})", "text[a]", ""},
      {ProviderKind::ollama, R"({"message":{"content":""},"done":true,"eval_count":4})",
       R"(text[]usage{"input_tokens":null,"output_tokens":4})", "terminal"},
      {ProviderKind::openrouter, R"({"choices":[{"delta":{"content":""}}]})", "text[]", ""},
      {ProviderKind::openrouter, R"({"choices":[{"delta":{"reasoning":"r"}}],"usage":null})", "", ""},
      {ProviderKind::openrouter, R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":2}})",
       R"(usage{"prompt_tokens":2})", "terminal"},
      {ProviderKind::openrouter, R"({"error":{"message":"boom"}})", "", interrupted},
      {ProviderKind::openrouter, R"({"error":null,"choices":[]})", "", ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto outcome = decode_provider_stream(c.kind, parse(c.event), r);
    // Notices are compared even when the outcome is an error, because they can come first: the
    // blocked gemini prompt delivers its usage and then fails.
    EXPECT_EQ(r.notices, c.notices) << c.event;
    EXPECT_EQ(outcome ? (*outcome ? "terminal" : "") : outcome.error().to_string(), c.outcome) << c.event;
  }
}

// Prints the fields in a fixed order with "-" for an absent one, so a missing count can't pass for
// zero. A cost of 0 prints as 0.000000, since std::to_string writes six decimals for a double.
std::string show(const CallUsage& u) {
  const auto f = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  const auto& t = u.tokens;
  return f(t.input_tokens) + " " + f(t.output_tokens) + " " + f(t.total_tokens) + " " + f(t.cached_input_tokens) + " " +
         f(t.cache_creation_input_tokens) + " " + f(t.tool_use_prompt_tokens) + " " + f(t.reasoning_tokens) + " " +
         (u.cost ? std::to_string(*u.cost) : std::string("-"));
}

TEST(StreamUsage, MergesAndReadsPerDialect) {
  // In the first row the cache counts are added to the input: 10 + 5 + 2 = 17, and with the later
  // output of 40 the total is 57. In the second, 100 + 4 = 104 in and 20 + 30 = 50 out give 154.
  // Near the 64-bit maximum the sums stay at that maximum instead of wrapping round to a small
  // number.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      // in out total cached creation tool reasoning cost
      {{R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":1})",
        R"({"output_tokens":40})"},
       "17 40 57 5 2 - - -"},
      {{R"({"promptTokenCount":100,"candidatesTokenCount":20,"thoughtsTokenCount":30,"totalTokenCount":150,)"
        R"("toolUsePromptTokenCount":4,"cachedContentTokenCount":9})"},
       "104 50 154 9 - 4 30 -"},
      {{R"({"thoughtsTokenCount":7})"}, "- 7 - - - - 7 -"},
      {{R"({"input_tokens":12.5,"prompt_tokens":3,"completion_tokens":2})"}, "3 2 5 - - - - -"},
      {{R"({"input_tokens_details":{"cached_tokens":"3"},"prompt_tokens_details":{"cached_tokens":4}})"},
       "- - - - - - - -"},
      {{R"({"input_tokens":5,"output_tokens":6,"total_tokens":20,"input_tokens_details":{"cached_tokens":1,)"
        R"("cache_write_tokens":2},"output_tokens_details":{"reasoning_tokens":3}})"},
       "5 6 20 1 2 - 3 -"},
      {{R"({"prompt_tokens":1,"completion_tokens":1,"completion_tokens_details":{"reasoning_tokens":1},"cost":0})"},
       "1 1 2 - - - 1 0.000000"},
      {{R"({"cost":-0.5})"}, "- - - - - - - -"},
      {{R"({"cost":"1"})"}, "- - - - - - - -"},
      {{R"({"input_tokens":null,"output_tokens":4})"}, "- 4 - - - - - -"},
      {{R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":9,"output_tokens":1})"},
       "18446744073709551615 1 18446744073709551615 9 - - - -"},
      {{R"({"prompt_tokens":1})", "null", "7", R"({"prompt_tokens":2})"}, "2 - - - - - - -"},
  };
  for (const auto& [reports, expected] : cases) {
    json::Object usage;
    // Reports that aren't objects, such as null and 7 in the last row, leave the merged usage as
    // it was.
    for (auto r : reports) merge_usage(usage, parse(r));
    EXPECT_EQ(show(read_token_usage(usage)), expected) << reports.front();
  }
}

TEST(StreamUsage, LaterReportsReplaceKeysInPlace) {
  json::Object usage;
  merge_usage(usage, parse(R"({"a":1,"n":{"x":1},"b":2})"));
  // A nested object is replaced whole, so x is gone from n afterwards. Replaced keys keep their
  // old position and only the new key c goes to the end.
  merge_usage(usage, parse(R"({"n":{"y":2},"c":3,"a":4})"));
  EXPECT_EQ(json::to_compact(json::Value(usage)), R"({"a":4,"n":{"y":2},"b":2,"c":3})");
}

}  // namespace
}  // namespace brask::harness
