/*
 * Checks how tool definitions are written into the request body and how strict_schema tightens a
 * parameter schema. set_tools turns neutral definitions into the dialect's own list and puts it
 * under "tools", replacing what was there. The strict flag is set before that call and changes the
 * openai output only; the other dialects tested with it on keep their schemas as given. The last
 * test calls strict_schema directly, one rule per case.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace brask::harness::native {
namespace {

using namespace testing;

// The pair covers both ends. The first tool has a nested object with no required list, so the
// strict form has something to add at two levels. The second has an empty description and the
// barest object schema.
std::vector<ToolDefinition> two_tools() {
  return {
      {"find", "Find text.",
       parse(
           R"({"type":"object","properties":{"q":{"type":"object","properties":{"x":{"type":"integer","minimum":1}},"additionalProperties":false}},"additionalProperties":false})")},
      {"stop", "", parse(R"({"type":"object"})")},
  };
}

// Openai leaves out an empty description, while the other dialects write it as "".
TEST(NativeTools, DefinitionsPerDialect) {
  const std::string find_schema =
      R"({"type":"object","properties":{"q":{"type":"object","properties":{"x":{"type":"integer","minimum":1}},"additionalProperties":false}},"additionalProperties":false})";
  // The gemini form: additionalProperties goes from the top level only, and the nested object
  // keeps its own.
  const std::string find_top_open =
      R"({"type":"object","properties":{"q":{"type":"object","properties":{"x":{"type":"integer","minimum":1}},"additionalProperties":false}}})";
  struct Case {
    ProviderKind kind;
    // On for anthropic and openrouter as well, to show that their schemas pass through unchanged.
    // In the openai rows it also sets the "strict" member of each tool.
    bool strict;
    std::string want;
  } cases[] = {
      {ProviderKind::openai, false,
       R"([{"type":"function","name":"find","parameters":)" + find_schema +
           R"(,"strict":false,"description":"Find text."},{"type":"function","name":"stop","parameters":{"type":"object"},"strict":false}])"},
      {ProviderKind::openai, true,
       R"([{"type":"function","name":"find","parameters":{"type":"object","properties":{"q":{"type":"object","properties":{"x":{"type":"integer","minimum":1}},"additionalProperties":false,"required":["x"]}},"additionalProperties":false,"required":["q"]},"strict":true,"description":"Find text."},{"type":"function","name":"stop","parameters":{"type":"object","properties":{},"additionalProperties":false,"required":[]},"strict":true}])"},
      {ProviderKind::anthropic, true,
       R"([{"name":"find","description":"Find text.","input_schema":)" + find_schema +
           R"(},{"name":"stop","description":"","input_schema":{"type":"object"}}])"},
      {ProviderKind::gemini, false,
       R"([{"functionDeclarations":[{"name":"find","description":"Find text.","parameters":)" + find_top_open +
           R"(},{"name":"stop","description":"","parameters":{"type":"object"}}]}])"},
      {ProviderKind::ollama, false,
       R"([{"type":"function","function":{"name":"find","description":"Find text.","parameters":)" + find_schema +
           R"(}},{"type":"function","function":{"name":"stop","description":"","parameters":{"type":"object"}}}])"},
      {ProviderKind::openrouter, true,
       R"([{"type":"function","function":{"name":"find","description":"Find text.","parameters":)" + find_schema +
           R"(}},{"type":"function","function":{"name":"stop","description":"","parameters":{"type":"object"}}}])"},
  };
  for (const auto& c : cases) {
    auto s = make_session(c.kind);
    s.set_strict_tools(c.strict);
    ASSERT_TRUE(s.set_tools(two_tools()));
    EXPECT_EQ(body_member(s, "tools"), c.want) << static_cast<int>(c.kind);
    // A newly added list goes behind all the keys the session was created with.
    EXPECT_EQ(s.body().members().back().first, "tools");
  }
}

// Each call states the full list: the second leaves only stop, and an empty list removes the key
// instead of writing [].
TEST(NativeTools, ReplacedEachTurnAndRemovedWhenEmpty) {
  auto s = make_session(ProviderKind::anthropic);
  ASSERT_TRUE(s.set_tools(two_tools()));
  ASSERT_TRUE(s.set_tools(std::vector{two_tools()[1]}));
  EXPECT_EQ(body_member(s, "tools"), R"([{"name":"stop","description":"","input_schema":{"type":"object"}}])");
  ASSERT_TRUE(s.set_tools({}));
  EXPECT_EQ(body_member(s, "tools"), "<absent>");

  // Tools are set again so that the failing call below has a list it could leave behind.
  ASSERT_TRUE(s.set_tools(two_tools()));
  auto bad = two_tools();
  // Only the second definition is bad, yet the first is not kept either.
  bad[1].parameters = json::Array{};
  auto r = s.set_tools(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Tool parameters must be a JSON object: stop");
  // A failed call also clears the earlier list. This differs from results, which leaves the
  // session as it was, so a caller must not count on the old tools after an error.
  EXPECT_EQ(body_member(s, "tools"), "<absent>");
}

// An object schema is closed with additionalProperties false unless that key is set, and its
// required list is rebuilt to name all its properties in their order. Keys that were missing are
// added at the end as properties, additionalProperties, required. In the first case the empty
// required list becomes ["a"] and the true stays. A type given as a list, as in ["object","null"],
// does not count as an object schema.
TEST(NativeTools, StrictSchemaRules) {
  struct Case {
    std::string schema, want;
  } cases[] = {
      // "properties" alone makes an object schema; a set additionalProperties stays.
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":true,"required":[]})",
       R"({"properties":{"a":{"type":"string"}},"additionalProperties":true,"required":["a"]})"},
      // Nested under items, $defs and the combinators; $ref and bounds untouched.
      {R"({"type":"array","items":{"type":"object"},"maxItems":3})",
       R"({"type":"array","items":{"type":"object","properties":{},"additionalProperties":false,"required":[]},"maxItems":3})"},
      {R"({"$defs":{"p":{"type":"object","properties":{"n":{"type":"number","maximum":5}}}},"$ref":"#/$defs/p"})",
       R"({"$defs":{"p":{"type":"object","properties":{"n":{"type":"number","maximum":5}},"additionalProperties":false,"required":["n"]}},"$ref":"#/$defs/p"})"},
      {R"({"anyOf":[{"type":"object","properties":{"a":{}}},{"type":"string"}],"oneOf":[{"properties":{}}],"allOf":[{"type":"object"}]})",
       R"({"anyOf":[{"type":"object","properties":{"a":{}},"additionalProperties":false,"required":["a"]},{"type":"string"}],"oneOf":[{"properties":{},"additionalProperties":false,"required":[]}],"allOf":[{"type":"object","properties":{},"additionalProperties":false,"required":[]}]})"},
      // A property named like a keyword is a name, not a keyword.
      {R"({"type":"object","properties":{"properties":{"type":"string"},"items":{"type":"object"}}})",
       R"({"type":"object","properties":{"properties":{"type":"string"},"items":{"type":"object","properties":{},"additionalProperties":false,"required":[]}},"additionalProperties":false,"required":["properties","items"]})"},
      // Schemas without a type or properties, and non-objects, stay as they are.
      {R"({"description":"any"})", R"({"description":"any"})"},
      {"true", "true"},
      {R"({"type":["object","null"]})", R"({"type":["object","null"]})"},
  };
  // The input may be any JSON value, not just an object: the schema true comes back as true.
  for (const auto& c : cases) EXPECT_EQ(compact(strict_schema(parse(c.schema))), c.want) << c.schema;
}

}  // namespace
}  // namespace brask::harness::native
