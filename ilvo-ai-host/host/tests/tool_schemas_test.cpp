/*
 * Checks the argument schemas of three tools and of the finish condition against sample arguments.
 * Each schema is packed with its samples into one JSON file, which a Node script reads; the
 * script's exit status alone decides the test, and its output becomes the failure message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ilvo/host/completion.h"
#include "ilvo/host/probe_constants.h"
#include "ilvo/host/probe_tool.h"
#include "ilvo/host/status_tools.h"
#include "kit/json/json.h"
#include "test_support/run_process.h"

namespace ilvo::host {
namespace {

// Dereferences the result unchecked, so the text must be well-formed JSON.
kit::json::Value parse(std::string_view text) { return *kit::json::from_text<kit::json::Value>(text); }

// `accept` and `reject` are JSON arrays with one sample per element: `[{"x":null},[],null]` is
// three separate arguments to refuse.
kit::json::Value entry(std::string_view name, kit::json::Value schema, std::string_view accept,
                       std::string_view reject) {
  kit::json::Object o;
  o.push_back_unchecked("name", std::string(name));
  o.push_back_unchecked("schema", std::move(schema));
  o.push_back_unchecked("accept", parse(accept));
  o.push_back_unchecked("reject", parse(reject));
  return o;
}

// The schemas compile under ajv's strict mode and accept what the argument
// readers accept.
TEST(ProcessToolSchemasNode, CompileAndAgreeWithTheReaders) {
  const client::IlvoClient client("http://127.0.0.1:1/v1");
  const std::string nonce(probe_nonce);
  // For `finish_when`, four conditions are accepted, while the last reject sample has five that
  // are each valid alone, so only their number can make the schema refuse it.
  kit::json::Array tools{
      entry("ilvo_status", IlvoStatusTool(client).parameters(), "[{}]", R"([{"x":null},[],null])"),
      entry("ilvo_notifications", IlvoNotificationsTool(client).parameters(), "[{}]", R"([{"x":1}])"),
      entry("ilvo_model_probe", ModelProbeTool().parameters(), R"([{"nonce":")" + nonce + R"("}])",
            R"([{},{"nonce":1},{"nonce":"a","extra":1}])"),
      entry(
          "finish_when", finish_condition_schema(),
          R"([null,[{"kind":"text_present","text":"Saved"},{"kind":"paragraph_changed","after":"Total"},)"
          R"({"kind":"element_value","name":"Qty","role":"textbox","value":""},{"kind":"url_equals","url":"u"}]])",
          R"([[],{},[{"kind":"url_equals"}],[{"kind":"url_equals","url":"u","text":"x"}],[{"kind":"other","url":"u"}],)"
          R"([{"kind":"url_equals","url":1}],[{"kind":"url_equals","url":"1"},{"kind":"url_equals","url":"2"},)"
          R"({"kind":"url_equals","url":"3"},{"kind":"url_equals","url":"4"},{"kind":"url_equals","url":"5"}]])"),
  };
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tool-schemas-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "tools.json";
  kit::json::Object root;
  root.push_back_unchecked("tools", std::move(tools));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node opens it.
  std::ofstream(input, std::ios::binary) << kit::json::to_text(kit::json::Value(std::move(root)));
  const auto outcome = test_support::run_process(
      {"node", std::string(ILVO_HOST_TEST_DATA_DIR) + "/schemas/check_tool_schemas.mjs", ILVO_NPM_DIR, input.string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
}

}  // namespace
}  // namespace ilvo::host
