/*
 * Folds short scripted event streams in five provider dialects into a Round and checks what comes
 * out: the conversation items, the tool calls or the error text. Events go through parse into push
 * one at a time; complete then tells whether the turn has ended, and finish, called on the moved
 * Round, yields items and calls. Whole turns run through the fold helper, while the failure table
 * has its own loop with the same order of calls. Another test pushes a seeded mix of reasoning
 * details and compares the Round's list with a plain scan written in the test.
 */
#include "brask/harness/stream/round.h"

#include <gtest/gtest.h>

#include "../session/fixtures.h"

#include "kit/json/json.h"
#include "kit/json/writer.h"

namespace brask::harness::native {
namespace {

using config::ProviderKind;
namespace json = kit::json;

using harness::testing::parse;

// The events folded in order, then finished when complete: the items and
// calls ("id name args" per call), or the first error, or "incomplete".
struct Outcome {
  // Compact JSON text of the whole item array, so a changed member order fails a test as much as a
  // changed value.
  std::string items;
  std::vector<std::string> calls;
  std::string error;
};

// Stops at the first refusal and then leaves items and calls empty, so a test that expects success
// checks error first to see the reason.
Outcome fold(ProviderKind kind, std::initializer_list<std::string_view> events) {
  Round round;
  for (auto e : events)
    if (auto pushed = round.push(kind, parse(e)); !pushed) return {{}, {}, pushed.error().to_string()};
  // "incomplete" is this helper's own word, not an error of Round. It has to be asked before
  // finish, which consumes the round.
  if (!round.complete()) return {{}, {}, "incomplete"};
  auto finished = std::move(round).finish(kind);
  if (!finished) return {{}, {}, finished.error().to_string()};
  Outcome out;
  out.items = json::to_compact(json::Value(finished->items));
  // An empty id still leaves its separating space, so such a call reads " name args".
  for (const auto& c : finished->calls) out.calls.push_back(c.id + " " + c.name + " " + c.arguments);
  return out;
}

TEST(Round, MessagesThinkingTextAndPartialToolInput) {
  // The three partial_json pieces are not valid JSON one by one; only joined, {"q" then : then
  // "x"}, do they give {"q":"x"}. They also take the place of the empty input the block started
  // with. The two signature deltas are appended in the same way, s1 and s2 to s1s2.
  auto o = fold(
      ProviderKind::anthropic,
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s1"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s2"}})",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu1","name":"q","input":{}}})",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\""}})",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":"}})",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", R"({"type":"message_stop"})"});
  EXPECT_EQ(o.error, "");
  // The tool_use block carries its input as a JSON object, while the call below carries the same
  // arguments as text.
  EXPECT_EQ(o.items, R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s1s2"},)"
                     R"({"type":"text","text":"Hi"},{"type":"tool_use","id":"tu1","name":"q","input":{"q":"x"}}]}])");
  EXPECT_EQ(o.calls, std::vector<std::string>{R"(tu1 q {"q":"x"})"});
}

TEST(Round, ChatCompletionsCallsByIndexReasoningAndText) {
  // The call with index 1 arrives first and in two pieces: its name is lo plus ok, its arguments
  // {"a" plus :1}. The second piece has no id, so only the index ties it to c1.
  auto o = fold(
      ProviderKind::openrouter,
      {R"({"choices":[{"delta":{"content":"A","reasoning":"r1","tool_calls":[{"index":1,"id":"c1","function":{"name":"lo","arguments":"{\"a\""}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"fi","arguments":"{}"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"ok","arguments":":1}"}}]}}]})",
       R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","index":0,"text":"a"}]}}]})",
       R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.text","index":0,"text":"b","format":"x","id":null}]}}]})",
       R"({"choices":[{"delta":{"reasoning_details":[{"type":"reasoning.encrypted","index":0,"data":"z"}]}}]})",
       R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"});
  EXPECT_EQ(o.error, "");
  // Calls come out by index, not by arrival, so c0 precedes c1.
  EXPECT_EQ(o.calls, (std::vector<std::string>{"c0 fi {}", R"(c1 look {"a":1})"}));
  // Arguments stay an escaped string in this dialect. The two reasoning.text fragments become one
  // entry with text ab; the later fragment adds its format, and its null id is dropped. The
  // encrypted entry shares index 0 but has another type, so it stays apart.
  EXPECT_EQ(o.items, R"([{"role":"assistant","content":"A","tool_calls":[)"
                     R"({"type":"function","id":"c0","function":{"name":"fi","arguments":"{}"}},)"
                     R"({"type":"function","id":"c1","function":{"name":"look","arguments":"{\"a\":1}"}}],)"
                     R"("reasoning_details":[{"type":"reasoning.text","index":0,"text":"ab","format":"x"},)"
                     R"({"type":"reasoning.encrypted","index":0,"data":"z"}],"reasoning_content":"r1"}])");
}

// Reasoning details merge into the first entry with the same index and
// type, by the element-by-element scan this reference does, however the
// entries are found: types that are equal but written apart (0.0 and -0.0),
// absent or null types, numbers of other kinds, objects, and elements
// without a usable index, in a seeded mix.
TEST(Round, ReasoningDetailsMergeAsAScanOfEveryEntryWould) {
  // The empty string leaves the type member out altogether, which must not be taken for an
  // explicit null type.
  const std::string_view types[] = {R"(,"type":"reasoning.text")",
                                    R"(,"type":"reasoning.summary")",
                                    "",
                                    R"(,"type":null)",
                                    R"(,"type":0.0)",
                                    R"(,"type":-0.0)",
                                    R"(,"type":1)",
                                    R"(,"type":1.0)",
                                    R"(,"type":{"k":[1]})",
                                    R"(,"type":{"k":[1.0]})"};
  // Only the first three can lead to a merge. A negative index, a fraction and an element with no
  // "index" member always make a new entry.
  const std::string_view indices[] = {R"("index":0)",  R"("index":1)",   R"("index":2)",
                                      R"("index":-1)", R"("index":1.5)", R"("i":0)"};
  json::Array reference;
  // Stands for the expected behaviour in its simplest form: look for a matching entry from the
  // front, append the element if there is none, otherwise merge member by member.
  const auto merge = [&reference](const json::Value& element) {
    json::Value* entry = nullptr;
    if (const auto* n = element.find("index"); n && n->is_number() && n->as_number().is_u64()) {
      const auto* type = element.find("type");
      for (auto& candidate : reference) {
        // Entries without a usable index are in the list too, since they were appended, and have
        // to be passed over here.
        const auto* ci = candidate.find("index");
        if (!ci || !ci->is_number() || !ci->as_number().is_u64() || ci->as_number().u64() != n->as_number().u64())
          continue;
        const auto* ct = candidate.find("type");
        // With both types present their values are compared. Otherwise the pointers are, and those
        // are equal only when both are null: absent matches absent, but absent never matches an
        // explicit null.
        if (ct && type ? *ct == *type : ct == type) {
          entry = &candidate;
          break;
        }
      }
    }
    if (!entry) return reference.push_back(element);
    for (const auto& [key, value] : element.as_object()) {
      // Text is the one member that grows; the others are overwritten by the newer value unless
      // that value is null.
      if (key == "text") {
        auto& target = entry->as_object()[key];
        // A merged entry without a string text starts from an empty one, so the append below has
        // something to add to.
        if (!target.is_string()) target = json::Value(std::string());
        target.as_string() += value.as_string();
      } else if (!value.is_null()) {
        // This writes type as well, so when two equal types are spelled differently the entry
        // takes the later spelling.
        entry->as_object().insert_or_assign(key, value);
      }
    }
  };
  // The fixed seed makes a failing mix come back on the next run.
  std::uint64_t seed = 7;
  const auto next = [&seed](std::size_t n) {
    // Unsigned arithmetic wraps at 64 bits by definition, which the generator relies on. The shift
    // drops the low bits, which repeat soonest in such a generator, and the remainder gives a
    // position from 0 to n - 1.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  Round round;
  for (int i = 0; i < 400; ++i) {
    // The running number is the text, so a merged text shows which elements were joined and in
    // what order: 3 followed by 17 reads 317.
    std::string element = "{" + std::string(indices[next(std::size(indices))]) +
                          std::string(types[next(std::size(types))]) + R"(,"text":")" + std::to_string(i) + "\"}";
    merge(parse(element));
    ASSERT_TRUE(round.push(ProviderKind::openrouter,
                           parse(R"({"choices":[{"delta":{"reasoning_details":[)" + element + "]}}]}")));
  }
  // Comparing the written form makes the order of entries and of their members count too.
  EXPECT_EQ(json::to_compact(json::Value(round.reasoning_details())), json::to_compact(json::Value(reference)));
  // Half of the index choices never merge, which gives about 200 entries, and the rest can add at
  // most 3 indices times 10 types, or 30. Without merging there would be 400.
  EXPECT_LT(round.reasoning_details().size(), 300u);  // the mix merges, so the index is used
}

TEST(Round, GeminiPartsAcrossEventsAndGeneratedIds) {
  auto o = fold(
      ProviderKind::gemini,
      {R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true,"thoughtSignature":"sig"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"Hi"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"k":1}}},{"functionCall":{"id":"","name":"g"}},{"functionCall":{"id":"","name":"h"}}]},"finishReason":"STOP"}]})"});
  EXPECT_EQ(o.error, "");
  // Stops the test here if calls are missing, because the lines below index into the vector.
  ASSERT_EQ(o.calls.size(), 3u);
  EXPECT_TRUE(o.calls[0].starts_with("brask-")) << o.calls[0];
  // The generated id ends in 2 because the call is the third part of the turn, counted from 0 over
  // all three events, though it is the first in its own event.
  EXPECT_TRUE(o.calls[0].ends_with(R"(-2 f {"k":1})")) << o.calls[0];
  // An empty ID is the provider's, and two of them are no reuse: the session
  // names each call.
  EXPECT_EQ(o.calls[1], " g null");
  // Neither of these two calls has args, and missing arguments are reported as the text null.
  EXPECT_EQ(o.calls[2], " h null");
}

TEST(Round, OllamaTextThinkingAndCalls) {
  auto o = fold(
      ProviderKind::ollama,
      {R"({"message":{"role":"assistant","content":"He","thinking":"th"},"done":false})",
       R"({"message":{"content":"y","tool_calls":[{"function":{"name":"f","arguments":{"a":[1]}}}]},"done":true,"done_reason":"stop"})"});
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(o.calls.size(), 1u);
  // This suffix is 0 although text and thinking came before the call.
  EXPECT_TRUE(o.calls[0].ends_with(R"(-0 f {"a":[1]})"));
  // The generated id shows up only in the call; the item keeps the provider's tool call without
  // one. Content is joined over both events, He plus y.
  EXPECT_EQ(
      o.items,
      R"([{"role":"assistant","content":"Hey","tool_calls":[{"function":{"name":"f","arguments":{"a":[1]}}}],"thinking":"th"}])");
}

TEST(Round, ResponsesItemsUnchanged) {
  // The text delta x must not appear in the result: the items are those of the completed event's
  // output, in their order, even the message with empty content.
  auto o = fold(
      ProviderKind::openai,
      {R"({"type":"response.output_text.delta","delta":"x"})",
       R"({"type":"response.completed","response":{"output":[{"type":"reasoning","id":"rs","summary":[]},)"
       R"({"type":"message","content":[]},{"type":"function_call","call_id":"k","name":"n","arguments":"{}"}]}})"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.items, R"([{"type":"reasoning","id":"rs","summary":[]},{"type":"message","content":[]},)"
                     R"({"type":"function_call","call_id":"k","name":"n","arguments":"{}"}])");
  EXPECT_EQ(o.calls, std::vector<std::string>{"k n {}"});
}

TEST(Round, Failures) {
  // Two bytes short of the limit, leaving room for the quotes that make the arguments a valid JSON
  // string. With them the text is exactly max_tool_arguments_bytes long and passes.
  const std::string big(max_tool_arguments_bytes - 2, 'a');
  const std::string exact =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"\")" + big +
      R"(\""}}]},"finish_reason":"stop"}]})";
  // One more a takes the arguments to a single byte over the limit.
  const std::string over =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"\")" + big +
      R"(a\""}}]},"finish_reason":"stop"}]})";
  struct Case {
    ProviderKind kind;
    std::vector<std::string> events;
    // Empty means the turn must finish. A text ending in ": " is matched as a prefix only, and
    // "incomplete" comes from the loop below.
    std::string error;
  };
  // Several rows sit in pairs on either side of a limit: block index 128 passes and 129 is
  // refused, even on a ping; tool call index 63 passes, with nothing at 0 to 62, and 64 is
  // refused. An index of -1 gets the same error as none at all. A repeated id is refused when it
  // is not empty, unlike the empty ids in the Gemini test.
  const Case cases[] = {
      {ProviderKind::anthropic,
       {R"({"type":"content_block_start","index":128,"content_block":{}})", R"({"type":"message_stop"})"},
       ""},
      {ProviderKind::anthropic, {R"({"type":"ping","index":129})"}, "Too many response blocks."},
      {ProviderKind::anthropic,
       {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"},
       "The provider stopped before completing the turn (max_tokens)."},
      {ProviderKind::anthropic,
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"},
       "incomplete"},
      {ProviderKind::anthropic,
       {R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"x"}})"},
       "Missing content block."},
      {ProviderKind::anthropic,
       {R"({"type":"content_block_start","index":0,"content_block":[1]})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"},
       "Invalid content block."},
      {ProviderKind::anthropic,
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"n"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        R"({"type":"message_stop"})"},
       "Invalid tool arguments; no tools executed: "},
      {ProviderKind::anthropic,
       {R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"message_stop"})"},
       "Missing tool block."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":64}]}}]})"},
       "Too many tool calls in one turn."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":63,"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})"},
       ""},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"},
       "Missing tool call index."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})"},
       "Missing tool call index."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]},"finish_reason":"tool_calls"}]})"},
       "Missing tool arguments."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"},
       "Missing tool id."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"finish_reason":"length"}]})"},
       "The provider stopped before completing the turn (length)."},
      {ProviderKind::openrouter,
       {R"({"choices":[{"delta":{"reasoning_details":[{"type":"t","index":0,"text":"a"}]}}]})",
        R"({"choices":[{"delta":{"reasoning_details":[{"type":"t","index":0,"text":5}]}}]})"},
       "Invalid reasoning fragment."},
      {ProviderKind::openrouter, {exact}, ""},
      {ProviderKind::openrouter, {over}, "Tool arguments exceeded the size limit."},
      {ProviderKind::gemini,
       {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"},
       "The provider stopped before completing the turn (MAX_TOKENS)."},
      {ProviderKind::gemini,
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":""}}]},"finishReason":"STOP"}]})"},
       "Missing tool name."},
      {ProviderKind::ollama, {R"({"done":true,"done_reason":"length"})"}, "The provider reached its output limit."},
      {ProviderKind::ollama, {R"({"message":{"content":"x"},"done":false})"}, "incomplete"},
      {ProviderKind::openai, {R"({"type":"response.completed","response":{}})"}, "Missing response output."},
      {ProviderKind::openai,
       {R"({"type":"response.completed","response":{"output":[)"
        R"({"type":"function_call","call_id":"d","name":"n","arguments":"{}"},)"
        R"({"type":"function_call","call_id":"d","name":"n","arguments":"{}"}]}})"},
       "The provider reused a tool call ID."},
      {ProviderKind::openai,
       {R"({"type":"response.completed","response":{"output":[{"type":"function_call","name":"n","arguments":"{}"}]}})"},
       "Missing tool call_id."},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh round, since events accumulate in it and finish consumes it.
    Round round;
    std::string error;
    for (const auto& e : c.events)
      if (auto pushed = round.push(c.kind, parse(e)); !pushed) {
        error = pushed.error().to_string();
        break;
      }
    // A refused push keeps its own error; completeness matters only when every event was accepted.
    if (error.empty() && !round.complete()) error = "incomplete";
    if (error.empty())
      if (auto finished = std::move(round).finish(c.kind); !finished) error = finished.error().to_string();
    // The prefix match leaves out the detail that follows the fixed words. In the exact match, the
    // failure output cuts the event to 200 characters, because the size limit cases carry very
    // long ones.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    else
      EXPECT_EQ(error, c.error) << c.events.front().substr(0, 200);
  }
}

}  // namespace
}  // namespace brask::harness::native
