/*
 * Checks how tool results enter a native session's conversation and what later steps do to them.
 * Beside the conversation the session keeps one slot per result, recording where the result and
 * its images sit. Session::results appends items and slots, replace_result finds an item through
 * its slot and rewrites it, and compact_prefix removes leading items and must move or drop the
 * slots to match. The tests therefore compare both the item text and the slots after a step, and
 * check that refused input leaves both as they were.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace brask::harness::native {
namespace {

using namespace testing;

std::string slots_text(const Session& s) {
  std::string out;
  for (const auto& slot : s.result_slots()) {
    out += slot.call_id + "@" + std::to_string(slot.message_index);
    // The test is for presence, not for a non-zero value: block 0 must still print as ".0".
    if (slot.block_index) out += "." + std::to_string(*slot.block_index);
    if (slot.has_image_message) out += " img@" + std::to_string(slot.image_message_index);
    if (!slot.image_part_indices.empty()) {
      out += " parts";
      for (auto p : slot.image_part_indices) out += " " + std::to_string(p);
    }
    out += "; ";
  }
  return out;
}

// There are two layouts for images. Openrouter and ollama put them in user messages after the
// whole run of tool items, so the tool items stay next to each other: three ollama results at 2, 3
// and 4, of which the first and third have images, give image messages at 5 and 6. The other three
// dialects keep images inside the result's own message or item.
TEST(NativeResults, ItemsAndSlotsPerDialect) {
  struct Case {
    ProviderKind kind;
    // Outputs vary in type because dialects render them differently. Where text is needed, a
    // string goes in as it is and other JSON as its compact text. Gemini takes an object directly
    // but wraps anything else, so "s" becomes {"output":"s"} and null becomes {"output":null}.
    std::vector<ToolCallResult> results;
    std::vector<std::string> items;  // appended after the two leading items (one for the first three)
    // Gemini counts parts across the whole message: responses at 0, 2 and 3, images at 1, 4 and 5.
    // Its ids also differ: "brask-u-1" is left out of the response part while plain "brask" is
    // written, yet both stay in the slots.
    std::string slots;
  } cases[] = {
      {ProviderKind::openrouter,
       {result("c1", "shot", parse(R"({"ok":true})"), 2), result("c2", "say", "done")},
       {R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"})",
        R"({"role":"tool","tool_call_id":"c2","content":"done"})",
        R"j({"role":"user","content":[{"type":"text","text":"Images returned by tool shot (c1)"},{"type":"image_url","image_url":{"url":"data:image/png;base64,P0"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,P1"}}]})j"},
       "c1@2 img@4; c2@3; "},
      {ProviderKind::ollama,
       {result("a", "x", 1, 1), result("b", "y", 2), result("c", "z", 3, 1)},
       {R"({"role":"tool","tool_name":"x","content":"1"})", R"({"role":"tool","tool_name":"y","content":"2"})",
        R"({"role":"tool","tool_name":"z","content":"3"})",
        R"j({"role":"user","content":"Images returned by tool x (a)","images":["P0"]})j",
        R"j({"role":"user","content":"Images returned by tool z (c)","images":["P0"]})j"},
       "a@2 img@5; b@3; c@4 img@6; "},
      {ProviderKind::gemini,
       {result("g1", "a", parse(R"({"r":1})"), 1), result("brask-u-1", "b", "s"), result("brask", "c", nullptr, 2)},
       {R"({"role":"user","parts":[{"functionResponse":{"name":"a","response":{"r":1},"id":"g1"}},{"inlineData":{"mimeType":"image/png","data":"P0"}},{"functionResponse":{"name":"b","response":{"output":"s"}}},{"functionResponse":{"name":"c","response":{"output":null},"id":"brask"}},{"inlineData":{"mimeType":"image/png","data":"P0"}},{"inlineData":{"mimeType":"image/png","data":"P1"}}]})"},
       "g1@1.0 parts 1; brask-u-1@1.2; brask@1.3 parts 4 5; "},
      {ProviderKind::anthropic,
       {result("t1", "a", "ok", 1), result("t2", "b", parse("[1]"), 0, true)},
       {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"ok"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"P0"}}],"is_error":false},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"[1]"}],"is_error":true}]})"},
       "t1@1.0; t2@1.1; "},
      {ProviderKind::openai,
       {result("r1", "a", "text"), result("r2", "b", parse(R"({"k":"v"})"), 1)},
       {R"({"type":"function_call_output","call_id":"r1","output":"text"})",
        R"({"type":"function_call_output","call_id":"r2","output":[{"type":"input_text","text":"{\"k\":\"v\"}"},{"type":"input_image","image_url":"data:image/png;base64,P0"}]})"},
       "r1@1; r2@2; "},
  };
  for (const auto& c : cases) {
    auto s = make_session(c.kind);
    // Taken before the results go in, since it differs by dialect: 2 where the instructions are a
    // system message (openrouter, ollama), 1 where they live outside the conversation.
    const std::size_t m = s.conversation().size();
    ASSERT_TRUE(s.results(c.results));
    // Fatal on purpose: the loop below indexes up to this length.
    ASSERT_EQ(s.conversation().size(), m + c.items.size()) << static_cast<int>(c.kind);
    for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(item(s, m + i), c.items[i]);
    EXPECT_EQ(slots_text(s), c.slots);
  }
}

// Slot indices are absolute positions, so a second batch starts at the length the conversation has
// by then. With items 0 to 4 taken, b lands at 5, c at 6 and c's images at 7, while the slot of
// the first batch still reads a@2 img@3.
TEST(NativeResults, SlotsCountFromTheCurrentLength) {
  auto s = make_session(ProviderKind::openai_compatible);
  ASSERT_TRUE(s.results(std::vector{result("a", "x", 1, 1)}));  // items 2, 3
  s.append_user("next");                                        // item 4
  ASSERT_TRUE(s.results(std::vector{result("b", "y", 2), result("c", "z", 3, 2)}));
  EXPECT_EQ(slots_text(s), "a@2 img@3; b@5; c@6 img@7; ");
}

// A batch is taken whole or not at all. The valid result stands first, so a session that checked
// media types while appending would leave it behind and fail the comparison. "IMAGE/PNG" shows
// that the match is case-sensitive.
TEST(NativeResults, UnsupportedMediaTypesAppendNothing) {
  for (auto kind : all_kinds) {
    for (std::string type : {"image/heic", "image/svg+xml", "IMAGE/PNG", ""}) {
      auto s = make_session(kind);
      const auto before = s.request_text();
      // The last argument asks for one image, which the next line needs in order to have an entry
      // to spoil.
      auto bad = result("b", "y", 2, 1);
      bad.images[0].media_type = type;
      auto r = s.results(std::vector{result("a", "x", 1, 1), bad});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Unsupported image media type.");
      EXPECT_EQ(s.request_text(), before);
      EXPECT_TRUE(s.result_slots().empty());
    }
  }
}

// A replacement must not change how many items or parts there are, because other slots hold
// positions in the same conversation. Dropped images therefore leave a placeholder text instead of
// a gap. In the gemini case the images sit in parts 1 and 2; with one new image, part 1 takes it
// and part 2 becomes the placeholder, so the response of g2 stays at part 3.
TEST(NativeResults, ReplacementRewritesOnlyTheSlot) {
  struct Case {
    ProviderKind kind;
    std::vector<ToolCallResult> results;
    // Images first, then the new output. The name, the call id and the error flag are not part of
    // it and stay as recorded: t1 keeps is_error true.
    ResultReplacement replacement;
    std::vector<std::string> items;  // the whole appended part after the replacement
  } cases[] = {
      // Images dropped: the image message becomes the placeholder.
      {ProviderKind::openai_compatible,
       {result("c1", "shot", "old", 1), result("c2", "say", "kept")},
       {{}, parse(R"({"n":1})")},
       {R"({"role":"tool","tool_call_id":"c1","content":"{\"n\":1}"})",
        R"({"role":"tool","tool_call_id":"c2","content":"kept"})",
        R"({"role":"user","content":"Earlier tool image omitted; request visual recall if needed."})"}},
      // Images swapped keep the caption; a result without images gains none.
      {ProviderKind::ollama,
       {result("a", "x", 1, 2), result("b", "y", 2)},
       {{{"image/jpeg", "J"}}, "new"},
       {R"({"role":"tool","tool_name":"x","content":"new"})", R"({"role":"tool","tool_name":"y","content":"2"})",
        R"j({"role":"user","content":"Images returned by tool x (a)","images":["J"]})j"}},
      // Two recorded image parts, one new image: the second part is the placeholder.
      {ProviderKind::gemini,
       {result("g1", "a", 1, 2), result("g2", "b", 2)},
       {{{"image/webp", "W"}}, parse(R"({"z":0})")},
       {R"({"role":"user","parts":[{"functionResponse":{"name":"a","response":{"z":0},"id":"g1"}},{"inlineData":{"mimeType":"image/webp","data":"W"}},{"text":"Earlier tool image omitted; request visual recall if needed."},{"functionResponse":{"name":"b","response":{"output":2},"id":"g2"}}]})"}},
      // Messages and Responses carry images inside the item: they follow exactly.
      {ProviderKind::anthropic,
       {result("t0", "z", 0), result("t1", "a", "ok", 0, true)},
       {{{"image/gif", "G"}}, "new"},
       {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t0","content":[{"type":"text","text":"0"}],"is_error":false},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"new"},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"G"}}],"is_error":true}]})"}},
      {ProviderKind::openai,
       {result("r1", "a", "old", 1)},
       {{}, "new"},
       {R"({"type":"function_call_output","call_id":"r1","output":"new"})"}},
  };
  for (const auto& c : cases) {
    auto s = make_session(c.kind);
    const std::size_t m = s.conversation().size();
    ASSERT_TRUE(s.results(c.results));
    const auto slots_before = slots_text(s);
    // The anthropic case rewrites the second result of its batch and the others the first, so a
    // rank other than 0 is covered too.
    const std::size_t rank = c.kind == ProviderKind::anthropic ? 1 : 0;
    const auto& id = c.results[rank].call_id;
    // The range is half-open: first is the batch's first item and last is one past its end, image
    // messages included. The rank is the result's position within the batch.
    const Place place{.first = m, .last = s.conversation().size(), .rank = rank};
    ASSERT_TRUE(s.replace_result(place, id, c.replacement));
    ASSERT_EQ(s.conversation().size(), m + c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(item(s, m + i), c.items[i]) << static_cast<int>(c.kind);
    // Holds even where the images were dropped, since the slot goes on pointing at the
    // placeholder.
    EXPECT_EQ(slots_text(s), slots_before);
    // A replacement renders from the slot, not the conversation: doing it twice is the same.
    ASSERT_TRUE(s.replace_result(place, id, c.replacement));
    // This second pass would fail if the first had lost the caption, the id or the image
    // positions.
    for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(item(s, m + i), c.items[i]);
  }
}

// Separates two outcomes that both leave the session alone. A target that is not there counts as
// success with nothing to do, while an unsupported image type is an error even though the target
// exists.
TEST(NativeResults, ReplacementOfUnknownOrBadChangesNothing) {
  for (auto kind : all_kinds) {
    auto s = make_session(kind);
    const std::size_t m = s.conversation().size();
    ASSERT_TRUE(s.results(std::vector{result("a", "x", 1, 1)}));
    const auto before = s.request_text();
    const Place place{.first = m, .last = s.conversation().size(), .rank = 0};
    EXPECT_TRUE(s.replace_result(place, "nobody", {{}, "x"}));
    // The batch has one result, so rank 1 matches nothing although the id is right.
    EXPECT_TRUE(s.replace_result({.first = m, .last = s.conversation().size(), .rank = 1}, "a", {{}, "x"}));
    // This range ends just before the batch, and last is exclusive, so the item at m lies outside
    // it.
    EXPECT_TRUE(s.replace_result({.first = 0, .last = m, .rank = 0}, "a", {{}, "x"}));
    const ResultReplacement bad{{{"image/heic", "H"}}, "x"};
    // A static check, so a caller can test a replacement without having a session at hand.
    EXPECT_FALSE(Session::check_replacement(bad));
    auto r = s.replace_result(place, "a", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Unsupported image media type.");
    // One comparison at the end covers all four calls above, the three that succeed and the one
    // that fails.
    EXPECT_EQ(s.request_text(), before);
  }
}

// Compacting at 5 removes items 1 to 4 and puts the summary at 1, with the system message left at
// 0. That gives 9 - 4 + 1 = 6 items, and the survivors move down by 3: late from 5 to 2, late2
// from 6 to 3, the image message from 7 to 4. The slot of early goes with its item.
TEST(NativeResults, CompactionShiftsAndDropsSlots) {
  // openrouter, 9 items: system, then 8; results at 5 (images at 7) and 3.
  auto s = make_session(ProviderKind::openrouter);                                          // system, hi
  s.append_user("u2");                                                                      // 2
  ASSERT_TRUE(s.results(std::vector{result("early", "x", 1)}));                             // 3
  s.append_user("u4");                                                                      // 4
  ASSERT_TRUE(s.results(std::vector{result("late", "x", 1, 1), result("late2", "y", 2)}));  // 5, 6, image 7
  s.append_user("u8");                                                                      // 8
  ASSERT_EQ(s.conversation().size(), 9u);
  // The return value is the index of the summary, here right after the system message.
  EXPECT_EQ(s.compact_prefix(5, "sum"), 1u);
  ASSERT_EQ(s.conversation().size(), 6u);
  EXPECT_EQ(item(s, 0), R"({"role":"system","content":"Be brief."})");
  EXPECT_EQ(item(s, 1), R"({"role":"user","content":"sum"})");
  EXPECT_EQ(item(s, 2), R"({"role":"tool","tool_call_id":"late","content":"1"})");
  EXPECT_EQ(slots_text(s), "late@2 img@4; late2@3; ");
  // The moved slots still address their items.
  ASSERT_TRUE(s.replace_result({.first = 2, .last = 5, .rank = 0}, "late", {{}, "gone"}));
  EXPECT_EQ(item(s, 2), R"({"role":"tool","tool_call_id":"late","content":"gone"})");
  // The image message is found through the shifted index 4; the old index 7 would lie past the end
  // of the six items.
  EXPECT_EQ(item(s, 4), R"({"role":"user","content":"Earlier tool image omitted; request visual recall if needed."})");
  EXPECT_TRUE(s.replace_result({.first = 0, .last = 2, .rank = 0}, "early", {{}, "x"}));  // dropped: nothing to do
  EXPECT_EQ(s.conversation().size(), 6u);
}

// The boundary is the index of the first item that stays, counted in the dialect's own
// conversation. Gemini at 2 drops "hi" and "b" and keeps "c". Anthropic at 0 and ollama at 1 drop
// nothing and only insert the summary. Openai at 3 drops all three items, leaving the summary
// alone.
TEST(NativeResults, CompactionSummaryPerDialect) {
  struct Case {
    ProviderKind kind;
    // The summary lands at 0 unless a system message leads the conversation, as in ollama, where
    // it lands at 1.
    std::size_t boundary, want_index;
    std::string want_front;
  } cases[] = {
      {ProviderKind::gemini, 2, 0,
       R"([{"role":"user","parts":[{"text":"S"}]},{"role":"user","parts":[{"text":"c"}]}])"},
      {ProviderKind::anthropic, 0, 0,
       R"([{"role":"user","content":"S"},{"role":"user","content":"hi"},{"role":"user","content":"b"},{"role":"user","content":"c"}])"},
      {ProviderKind::ollama, 1, 1,
       R"([{"role":"system","content":"Be brief."},{"role":"user","content":"S"},{"role":"user","content":"hi"},{"role":"user","content":"b"},{"role":"user","content":"c"}])"},
      {ProviderKind::openai, 3, 0, R"([{"role":"user","content":"S"}])"},
  };
  for (const auto& c : cases) {
    auto s = make_session(c.kind);
    s.append_user("b");
    s.append_user("c");
    EXPECT_EQ(s.compact_prefix(c.boundary, "S"), c.want_index);
    EXPECT_EQ(compact(json::Value(s.conversation())), c.want_front);
  }
}

}  // namespace
}  // namespace brask::harness::native
