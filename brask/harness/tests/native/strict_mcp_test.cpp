// The strict form over the tool schemas of the MCP adapter, judged by ajv.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include <fstream>

#include "fixtures.h"
#include "ilvo/mcp/catalog.h"
#include "kit/sys/process.h"

namespace brask::harness::native {
namespace {

using namespace testing;

TEST(StrictSchemaNode, McpToolSchemasOnlyNarrow) {
  json::Array tools;
  for (const auto& tool : ilvo::mcp::mcp_tool_catalog()) {
    const auto& original = *tool.find("inputSchema");
    tools.push_back(
        json::Object{{"name", *tool.find("name")}, {"original", original}, {"strict", strict_schema(original)}});
  }
  ASSERT_EQ(tools.size(), 22u);
  const auto dir = std::filesystem::temp_directory_path() / ("strict-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "tools.json";
  std::ofstream(input, std::ios::binary) << compact(json::Object{{"tools", std::move(tools)}});

  auto child = kit::sys::Child::spawn(
      {"node", std::string(BRASK_HARNESS_TEST_DIR) + "/sdk/check_strict_schemas.mjs", ILVO_NPM_DIR, input.string()},
      {.out = kit::sys::Stdio::pipe});
  ASSERT_TRUE(child) << child.error().message;
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  auto status = child->wait();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << report;
}

}  // namespace
}  // namespace brask::harness::native
