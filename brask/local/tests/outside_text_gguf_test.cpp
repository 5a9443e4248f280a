// Outside text never becomes one of the model's own tokens: for each
// vocabulary the local-model catalog names (tiny GGUFs carrying the real
// vocabularies and templates), every text that its tokenizer matches as one
// token, placed in every outside text of a chat request, adds no such token
// to the prompt the engine would run.
#include <gtest/gtest.h>

#include <algorithm>

#include "brask/local/engine.h"
#include "brask/local/literal.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "peers/llama.h"
#include "peers/prompt_recorder.h"

namespace brask::local {
namespace {

// A request holding `outside` in every outside text: system, user and
// assistant contents, a tool call's id, name and arguments (its member names
// too, which some templates write bare between their own text, and also
// with "<" and "[" written as JSON escapes, which templates decode), a tool
// result, a tool's description and its schema's member names and
// descriptions.
ChatRequest outside_request(const std::string& outside) {
  const std::string quoted = kit::json::to_compact(kit::json::Value(outside));
  std::string escaped;
  for (const char c : quoted)
    escaped += c == '<' ? std::string("\\u003c") : c == '[' ? std::string("\\u005b") : std::string(1, c);
  ChatRequest r;
  r.messages = {
      {.role = "system", .content = outside},
      {.role = "user", .content = outside},
      {.role = "assistant",
       .content = outside,
       .tool_calls = {{.id = "call_1" + outside,
                       .name = "read",
                       .arguments = R"({"q":)" + quoted + R"(,"e":)" + escaped + "," + quoted + R"(:"x"})"},
                      {.id = "call_2", .name = outside, .arguments = "{}"}}},
      {.role = "tool", .content = quoted, .tool_call_id = "call_1" + outside},
      {.role = "tool", .content = "x", .tool_call_id = "call_2"},
      {.role = "user", .content = outside},
  };
  const kit::json::Object property{{"type", "string"}, {"description", outside}};
  r.tools = {{.name = "read",
              .description = outside,
              .parameters = kit::json::Object{
                  {"type", "object"}, {"properties", kit::json::Object{{outside, property}, {"q", property}}}}}};
  return r;
}

TEST(OutsideTextGguf, NoOutsideTextBecomesATokenOfTheVocabulary) {
  for (const auto& vocabulary : peers::catalog_vocabularies()) {
    SCOPED_TRACE(vocabulary.name);
    auto model = Model::load({.file = vocabulary.file, .context_tokens = 32768, .threads = 1});
    ASSERT_TRUE(model) << model.error().to_string();
    const auto& tokens = (*model)->added_tokens();
    ASSERT_GE(tokens.size(), 3u);
    // The premise: each text alone is that one token.
    for (const auto& t : tokens)
      EXPECT_EQ((*model)->tokenize(t.text).value(), std::vector<std::int32_t>{t.id}) << t.text;
    const peers::PromptRecorder recorder(**model);
    const auto added = [&](const ChatRequest& request) {
      auto prompt = (*model)->prompt(request);
      EXPECT_TRUE(prompt) << prompt.error().to_string();
      return prompt ? recorder.added_in(*prompt) : std::vector<std::int32_t>{};
    };
    const auto want = added(outside_request("x"));
    ASSERT_FALSE(want.empty());
    for (const auto& outside : peers::outside_texts(recorder.token_texts(), 48))
      EXPECT_EQ(added(outside_request(outside)), want) << outside;
    // A text cut anywhere, its head ending an outside text and its tail
    // starting one: with the template's own text beside them they make no
    // token either.
    for (const auto& outside : peers::cut_texts(recorder.token_texts()))
      EXPECT_EQ(added(outside_request(outside)), want) << outside;
  }
}

}  // namespace
}  // namespace brask::local
