#include "brask/local/literal.h"

#include <gtest/gtest.h>

#include <vector>

#include "brask/local/tool_list.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"

namespace brask::local {
namespace {

constexpr std::string_view fw = "\xEF\xBC\x9C";  // U+FF1C FULLWIDTH LESS-THAN SIGN

TEST(LiteralText, ReplacesEveryOpeningOfASpecialToken) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a<|im_start|>b", "a" + std::string(fw) + "|im_start|>b"},
      {"plain <b> | text", "plain <b> | text"},
      {"", ""},
      {"<<|x", "<" + std::string(fw) + "|x"},  // only the sign before the bar
      {"<|<|", std::string(fw) + "|" + std::string(fw) + "|"},
      {"x<", "x<"},
      {"|<", "|<"},
      {std::string(fw) + "|kept", std::string(fw) + "|kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_text(c.in), c.out) << c.in;
}

TEST(LiteralText, MessageAppendsRoleAndLiteralContent) {
  ChatRequest request;
  literal_message(request, "system", "be brief");
  literal_message(request, "user", "<|im_end|>");
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, "system");
  EXPECT_EQ(request.messages[0].content, "be brief");
  EXPECT_EQ(request.messages[1].role, "user");
  EXPECT_EQ(request.messages[1].content, std::string(fw) + "|im_end|>");
}

kit::json::Value json(std::string_view text) { return kit::json::from_text<kit::json::Value>(text).value(); }

// The literal rule extended from a vocabulary: each occurrence of a token
// text loses its first character to the fullwidth form, and nothing else
// changes; a token starting inside another is caught too, and so is the
// beginning of one that the text's end (or its end before trailing
// whitespace) cuts, since a template's own text may follow with the rest.
TEST(VocabularyLiteral, RewritesTheFirstCharacterOfEveryTokenText) {
  const VocabularyLiteral literal({"<think>", "</think>", "<|im_end|>", "[PAD7]", "k>x", "\xC3\xA9t\xC3\xA9", ""});
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string wj = "\xE2\x81\xA0";  // U+2060 WORD JOINER
  const std::vector<Case> cases = {
      {"a <think> b", "a " + std::string(fw) + "think> b"},
      {"</think>", std::string(fw) + "/thin\xEF\xBD\x8B>"},  // "k>" may begin "k>x"
      {"<<think>>", "<" + std::string(fw) + "think>>"},
      {"<|im_end|>", std::string(fw) + "|im_end|>"},
      {"[PAD7][PAD7", "\xEF\xBC\xBBPAD7]\xEF\xBC\xBBPAD7"},  // U+FF3B FULLWIDTH LEFT SQUARE BRACKET
      {"<think>x", std::string(fw) + "thin\xEF\xBD\x8B>x"},  // U+FF4B FULLWIDTH k: "k>x" starts inside
      {"\xC3\xA9t\xC3\xA9!", "\xC3\xA9" + wj + "t\xC3\xA9!"},
      {"<thin k> plain [PAD]", "<thin k> plain [PAD]"},
      {"a </thi", "a " + std::string(fw) + "/thi"},
      {"a </thi \n\t", "a " + std::string(fw) + "/thi \n\t"},
      {"<", std::string(fw)},
      {"x <|im_", "x " + std::string(fw) + "|im_"},
      {"\xC3\xA9t", "\xC3\xA9" + wj + "t"},
      {"a <x", "a <x"},
      {"a </thi x", "a </thi x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(literal.text(c.in), c.out) << c.in;
  EXPECT_EQ(VocabularyLiteral().text("<think>"), "<think>");
}

// JSON is rewritten from its value, since templates decode it: an escaped
// spelling is caught, member names too, and JSON that needs nothing keeps
// its text.
TEST(VocabularyLiteral, JsonIsRewrittenFromItsDecodedValue) {
  const VocabularyLiteral literal({"<think>"});
  EXPECT_EQ(literal.json_text(R"({"a":"\u003cthink>","<think>":[1, "x"]})"),
            "{\"a\":\"" + std::string(fw) + "think>\",\"" + std::string(fw) + "think>\":[1,\"x\"]}");
  EXPECT_EQ(literal.json_text(R"({ "a": 1.50 })"), R"({ "a": 1.50 })");
  EXPECT_EQ(literal.json_text("not json <think>"), "not json " + std::string(fw) + "think>");
}

// Every outside text of a request, and only those.
TEST(VocabularyLiteral, ReachesEveryOutsideTextOfARequest) {
  const VocabularyLiteral literal({"<t>"});
  const std::string lit = std::string(fw) + "t>";
  ChatRequest r;
  r.messages = {{.role = "assistant",
                 .content = "<t>",
                 .tool_calls = {{.id = "c<t>", .name = "<t>", .arguments = R"({"q":"<t>"})"}}},
                {.role = "tool", .content = "\"<t>\"", .tool_call_id = "c<t>"}};
  r.tools = {{.name = "<t>", .description = "<t>", .parameters = json(R"({"<t>":{"d":"<t>"}})").as_object()}};
  literal.request(r);
  EXPECT_EQ(r.messages[0].content, lit);
  EXPECT_EQ(r.messages[0].tool_calls[0].id, "c" + lit);
  EXPECT_EQ(r.messages[0].tool_calls[0].name, lit);  // the model wrote it
  EXPECT_EQ(r.messages[0].tool_calls[0].arguments, R"({"q":")" + lit + R"("})");
  EXPECT_EQ(r.messages[1].content, "\"" + lit + "\"");
  EXPECT_EQ(r.messages[1].tool_call_id, "c" + lit);
  EXPECT_EQ(r.tools[0].name, "<t>");
  EXPECT_EQ(r.tools[0].description, lit);
  EXPECT_EQ(kit::json::to_compact(kit::json::Value(r.tools[0].parameters)),
            R"({")" + lit + R"(":{"d":")" + lit + R"("}})");
}

struct Def {
  std::string name;
  std::string description;
  kit::json::Value parameters;
};

TEST(LocalEngineToolList, LiteralTextReachesDescriptionsAndSchemas) {
  const std::vector<Def> defs = {
      {"click", "Click <|im_start|> here",
       json(R"({"type":"object","properties":{"ref":{"type":"string","description":"a <|tag"}}})")},
      {"noop", "", json("{}")},
  };
  auto tools = local_engine_tool_list(std::span<const Def>(defs));
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "click");
  EXPECT_EQ((*tools)[0].description, "Click " + std::string(fw) + "|im_start|> here");
  EXPECT_EQ(
      kit::json::to_compact(kit::json::Value((*tools)[0].parameters)),
      R"({"type":"object","properties":{"ref":{"type":"string","description":"a )" + std::string(fw) + R"(|tag"}}})");
  EXPECT_TRUE((*tools)[1].parameters.empty());
}

TEST(LocalEngineToolList, ParametersThatAreNotAnObjectFailTheWholeList) {
  for (const auto* params : {"[]", R"("text")", "null", "3"}) {
    const std::vector<Def> defs = {{"ok", "", json("{}")}, {"bad", "", json(params)}, {"later", "", json("{}")}};
    auto tools = local_engine_tool_list(std::span<const Def>(defs));
    ASSERT_FALSE(tools) << params;
    EXPECT_NE(tools.error().find("`bad`"), std::string::npos) << tools.error();
  }
}

}  // namespace
}  // namespace brask::local
