// One conversation per dialect, built through every session operation, and
// the file holding its request body. The golden bodies are checked here
// against the documented request shapes and, by the SDK check, against the providers'
// own request types.
#pragma once

#include <fstream>
#include <sstream>

#include "fixtures.h"

namespace brask::harness::native::testing {

// Each row pairs a dialect with what golden_session feeds it. The reply is written in that
// dialect's own shape, while the tool definition, the user turns and the tool output are the same
// for all rows.
struct Golden {
  const char* file;  // under tests/data/golden
  ProviderKind kind;
  std::string parameters;
  // golden_session parses this and moves the array out, so the text must be a JSON array even for
  // a single item.
  std::string assistant;  // the reply items, as a JSON array
  // Goes into both the ToolCall and the ToolCallResult, which is what ties the result to the call.
  // Where the reply carries an id, this repeats it (call_1, toolu_1). The gemini and ollama
  // replies carry none, so their rows supply one that starts with "brask-".
  std::string call_id;
};

inline const Golden goldens[] = {
    {"responses.json", ProviderKind::openai, R"({"store":false,"prompt_cache_key":"k","reasoning":{"effort":"low"}})",
     R"([{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"},{"type":"function_call","id":"fc_1","call_id":"call_1","name":"find","arguments":"{\"q\":\"x\"}","status":"completed"}])",
     "call_1"},
    {"messages.json", ProviderKind::anthropic, R"({})",
     R"([{"role":"assistant","content":[{"type":"thinking","thinking":"Look.","signature":"sig"},{"type":"text","text":"Searching."},{"type":"tool_use","id":"toolu_1","name":"find","input":{"q":"x"}}]}])",
     "toolu_1"},
    {"gemini.json", ProviderKind::gemini, R"({})",
     R"([{"role":"model","parts":[{"text":"Searching."},{"functionCall":{"name":"find","args":{"q":"x"}},"thoughtSignature":"c2ln"}]}])",
     "brask-5b0e3c1e-2f43-4b8e-9d7a-0c6f1e2d3a4b-1"},
    {"ollama.json", ProviderKind::ollama, R"({})",
     R"([{"role":"assistant","content":"Searching.","tool_calls":[{"function":{"name":"find","arguments":{"q":"x"}}}],"thinking":"Look."}])",
     "brask-5b0e3c1e-2f43-4b8e-9d7a-0c6f1e2d3a4b-0"},
    {"chat_completions.json", ProviderKind::openrouter, R"({"reasoning_effort":"low","max_completion_tokens":1000})",
     R"([{"role":"assistant","content":"Searching.","tool_calls":[{"type":"function","id":"call_1","function":{"name":"find","arguments":"{\"q\":\"x\"}"}}],"reasoning_details":[{"type":"reasoning.text","text":"Look.","index":0}],"reasoning_content":"Look."}])",
     "call_1"},
};

// The order of calls is part of the expected bytes: a setter that adds a new top-level key puts it
// at the end of the body, so swapping two setters can reorder the text without changing its
// meaning. A changed step here means the golden files change too.
inline Session golden_session(const Golden& g) {
  auto s = Session::create(
      g.kind, provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}, {"assistant", "hello"}}},
      "Be brief.", no_catalog);
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->set_parameters(parse(g.parameters)));
  s->set_output_limit(2048);
  const ToolDefinition find{
      "find", "Find text on the page.",
      parse(
          R"({"type":"object","properties":{"q":{"type":"string","minLength":1}},"required":["q"],"additionalProperties":false})")};
  // Set before the tools, so the flag is in place when the definitions are given. The schema of
  // find already requires its one property and closes its object, so the strict form has nothing
  // to add to it.
  s->set_strict_tools(g.kind == ProviderKind::openai);
  EXPECT_TRUE(s->set_tools(std::span(&find, 1)));
  s->append_user("Find it.");
  auto items = parse(g.assistant);
  s->append_assistant(std::move(items.as_array()), std::vector<ToolCall>{{g.call_id, "find", R"({"q":"x"})"}});
  // One image beside an object output takes each dialect through its image path as well as its
  // text path.
  ToolCallResult r{.call_id = g.call_id,
                   .name = "find",
                   .arguments = R"({"q":"x"})",
                   .images = {{"image/png", "iVBORw0KGgo="}},
                   .output = parse(R"({"found":2})")};
  EXPECT_TRUE(s->results(std::span(&r, 1)));
  s->append_user("Thanks.");
  // *s is an lvalue, so without the move this return would ask for a copy of the session.
  return std::move(*s);
}

inline std::string golden_path(const Golden& g) {
  return std::string(BRASK_HARNESS_TEST_DATA_DIR) + "/golden/" + g.file;
}

// Binary mode keeps the bytes free of newline translation. A path that cannot be opened gives an
// empty string, not an error.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace brask::harness::native::testing
