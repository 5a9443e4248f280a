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

struct Def {
  std::string name;
  std::string description;
  kit::json::Value parameters;
};

kit::json::Value json(std::string_view text) { return kit::json::from_text<kit::json::Value>(text).value(); }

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
