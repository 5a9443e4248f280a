/*
 * Checks that a session can find a past tool call by its place and ID and replace its arguments
 * inside the stored provider JSON. Each test loops over replies(), builds a session with
 * make_session, appends a reply through values(), then compares stored items as compact text with
 * the expected strings. The first test covers addressing and refused replacements, the second what
 * remains after results and a compaction. Both rely on positions counted from the conversation
 * size, so the size must be read at the right moment.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace brask::harness::native {
namespace {

using namespace testing;

// One reply per dialect with two calls among other blocks, as a finished
// round hands them over, and the call as it reads after its arguments
// became {"invalid_original_arguments":"\"s\""}.
struct Reply {
  ProviderKind kind;
  // Compact JSON with keys in stored order, because the tests compare these strings character by
  // character.
  std::vector<std::string> items;
  // Arguments are kept as JSON text, so the string argument s appears here as "s" with its quotes.
  std::vector<ToolCall> calls;
  std::size_t rewritten_item;  // offset among the items of the second call
  std::string rewritten;       // that item after the rewrite
};

const std::string fixed = R"({"invalid_original_arguments":"\"s\""})";

// Where the dialect stores arguments as an object, fixed is spliced in as is; openai and
// openrouter store them as a string, so there it is escaped once more. Blocks without an ID get
// one ending in their index: the second gemini call is parts[3], hence the suffix 3, and the
// ollama calls end in 0 and 1.
std::vector<Reply> replies() {
  return {
      {ProviderKind::openai,
       {R"({"type":"reasoning","id":"rs","encrypted_content":"e"})",
        R"({"type":"function_call","call_id":"c1","name":"a","arguments":"{}"})",
        R"({"type":"message","role":"assistant","content":[]})",
        R"({"type":"function_call","call_id":"c2","name":"b","arguments":"\"s\""})"},
       {{"c1", "a", "{}"}, {"c2", "b", R"("s")"}},
       3,
       R"({"type":"function_call","call_id":"c2","name":"b","arguments":"{\"invalid_original_arguments\":\"\\\"s\\\"\"}"})"},
      {ProviderKind::anthropic,
       {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"c1","name":"a","input":{}},{"type":"text","text":"x"},{"type":"tool_use","id":"c2","name":"b","input":"s"}]})"},
       {{"c1", "a", "{}"}, {"c2", "b", R"("s")"}},
       0,
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"c1","name":"a","input":{}},{"type":"text","text":"x"},{"type":"tool_use","id":"c2","name":"b","input":)" +
           fixed + "}]}"},
      {ProviderKind::gemini,
       {R"({"role":"model","parts":[{"text":"x"},{"functionCall":{"name":"a","args":{},"id":"g1"}},{"thought":true,"text":"t"},{"functionCall":{"name":"b","args":"s"}}]})"},
       {{"g1", "a", "{}"}, {"brask-0f0e-3", "b", R"("s")"}},
       0,
       R"({"role":"model","parts":[{"text":"x"},{"functionCall":{"name":"a","args":{},"id":"g1"}},{"thought":true,"text":"t"},{"functionCall":{"name":"b","args":)" +
           fixed + "}}]}"},
      {ProviderKind::ollama,
       {R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":"s"}}],"thinking":"t"})"},
       {{"brask-0f0e-0", "a", "{}"}, {"brask-0f0e-1", "b", R"("s")"}},
       0,
       R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b","arguments":)" +
           fixed + R"(}}],"thinking":"t"})"},
      {ProviderKind::openrouter,
       {R"({"role":"assistant","content":"x","tool_calls":[{"type":"function","id":"c1","function":{"name":"a","arguments":"{}"}},{"type":"function","id":"c2","function":{"name":"b","arguments":"\"s\""}}],"reasoning_content":"r"})"},
       {{"c1", "a", "{}"}, {"c2", "b", R"("s")"}},
       0,
       R"({"role":"assistant","content":"x","tool_calls":[{"type":"function","id":"c1","function":{"name":"a","arguments":"{}"}},{"type":"function","id":"c2","function":{"name":"b","arguments":"{\"invalid_original_arguments\":\"\\\"s\\\"\"}"}}],"reasoning_content":"r"})"},
  };
}

std::vector<json::Value> values(const std::vector<std::string>& texts) {
  std::vector<json::Value> out;
  for (const auto& t : texts) out.push_back(parse(t));
  return out;
}

TEST(NativeCalls, SlotsAddressTheCallBlocks) {
  for (const auto& r : replies()) {
    auto s = make_session(r.kind);
    // Taken before the append, so the reply occupies items m up to m + r.items.size(), end
    // excluded.
    const std::size_t m = s.conversation().size();
    s.append_assistant(values(r.items), r.calls);
    ASSERT_EQ(s.conversation().size(), m + r.items.size());
    for (std::size_t i = 0; i < r.items.size(); ++i) EXPECT_EQ(item(s, m + i), r.items[i]);
    // Fatal on mismatch, since the next line indexes slot 1.
    ASSERT_EQ(s.call_slots().size(), 2u) << static_cast<int>(r.kind);
    EXPECT_EQ(s.call_slots()[1].call_id, r.calls[1].id);

    // The next three replacements each get one thing wrong, the ID, the rank or the range, and
    // must leave the whole request text as it was.
    const auto before = s.request_text();
    const Place second{.first = m, .last = m + r.items.size(), .rank = 1};
    s.replace_call_arguments(second, "nobody", parse("{}"));  // another call's ID there
    // Ranks count calls from 0 within the range, so with two calls rank 2 is past the end.
    s.replace_call_arguments({.first = m, .last = m + r.items.size(), .rank = 2}, r.calls[1].id, parse("{}"));
    s.replace_call_arguments({.first = 0, .last = m, .rank = 1}, r.calls[1].id, parse("{}"));
    EXPECT_EQ(s.request_text(), before);

    s.replace_call_arguments(second, r.calls[1].id, parse(fixed));
    EXPECT_EQ(item(s, m + r.rewritten_item), r.rewritten) << static_cast<int>(r.kind);
    // For openai this checks items 0 to 2; the other dialects hold the reply in one item, which is
    // skipped.
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      if (i == r.rewritten_item) continue;
      EXPECT_EQ(item(s, m + i), r.items[i]);
    }
  }
}

TEST(NativeCalls, SlotsSurviveResultsAndCompaction) {
  for (const auto& r : replies()) {
    auto s = make_session(r.kind);
    s.append_user("first");
    s.append_assistant(values(r.items), r.calls);
    ASSERT_TRUE(s.results(std::vector{result(r.calls[0].id, "a", 1, 1), result(r.calls[1].id, "b", 2)}));
    // The blocks are the same as before, but the calls carry new IDs. The slots take z1 and z2
    // from this list, while the stored JSON keeps its own IDs, which is why r.rewritten still
    // matches below.
    s.append_assistant(values(r.items), std::vector<ToolCall>{{"z1", "a", "{}"}, {"z2", "b", "{}"}});
    // Counted back from the end, so the test need not know how many items the results took.
    const std::size_t second = s.conversation().size() - r.items.size();

    // Cut everything before the second reply: the first reply's slots go.
    const std::size_t at = s.compact_prefix(second, "summary");
    s.replace_call_arguments({.first = 0, .last = at + 1, .rank = 1}, r.calls[1].id, parse(fixed));  // gone
    // The second reply now starts at at + 1, right behind the item at index at.
    s.replace_call_arguments({.first = at + 1, .last = s.conversation().size(), .rank = 1}, "z2", parse(fixed));
    EXPECT_EQ(item(s, at + 1 + r.rewritten_item), r.rewritten) << static_cast<int>(r.kind);
    ASSERT_EQ(s.call_slots().size(), 2u);
    EXPECT_EQ(s.call_slots()[0].call_id, "z1");
  }
}

}  // namespace
}  // namespace brask::harness::native
