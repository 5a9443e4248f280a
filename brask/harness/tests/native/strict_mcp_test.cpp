// The strict form over the tool schemas of the MCP adapter, judged by ajv.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "ilvo/mcp/catalog.h"
#include "test_support/run_process.h"

namespace brask::harness::native {
namespace {

using namespace testing;

// Each tool goes to the Node script with its original schema and its strict form, so the two can
// be judged side by side.
TEST(StrictSchemaNode, McpToolSchemasOnlyNarrow) {
  json::Array tools;
  for (const auto& tool : ilvo::mcp::mcp_tool_catalog()) {
    const auto& original = *tool.find("inputSchema");
    tools.push_back(
        json::Object{{"name", *tool.find("name")}, {"original", original}, {"strict", strict_schema(original)}});
  }
  // Stops an empty or shortened catalog from passing unnoticed. Adding or removing a tool means
  // updating this number.
  ASSERT_EQ(tools.size(), 22u);
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("strict-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "tools.json";
  // The stream is a temporary, so the file is flushed and closed before Node opens it.
  std::ofstream(input, std::ios::binary) << compact(json::Object{{"tools", std::move(tools)}});

  const auto outcome = test_support::run_process(
      {"node", std::string(BRASK_HARNESS_TEST_DIR) + "/sdk/check_strict_schemas.mjs", ILVO_NPM_DIR, input.string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
}

}  // namespace
}  // namespace brask::harness::native
