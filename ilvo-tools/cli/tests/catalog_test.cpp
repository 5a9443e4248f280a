// The published catalog, byte for byte as `tools/list` sends it in each
// protocol generation, against golden files transcribed from the published
// definitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ilvo/mcp/tools_list.h"
#include "kit/json/json.h"

namespace ilvo::mcp {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct GoldenCase {
  const char* file;
  bool stateless;
};

class ToolsListGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(ToolsListGolden, MatchesByteForByte) {
  const auto& c = GetParam();
  const std::string expected = read_file(std::filesystem::path(ILVO_MCP_TEST_DATA_DIR) / c.file);
  ASSERT_FALSE(expected.empty()) << c.file;
  const std::string actual = kit::json::to_text(tools_list_result(c.stateless, "0.1.180")) + "\n";
  if (actual != expected) {
    // Leave the actual text beside the test's temp files for a diff.
    const auto dump = std::filesystem::path(testing::TempDir()) / (std::string(c.file) + ".actual");
    std::ofstream(dump, std::ios::binary) << actual;
    FAIL() << "tools/list differs from " << c.file << "; actual written to " << dump;
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, ToolsListGolden,
                         testing::Values(GoldenCase{"tools_list_legacy.json", false},
                                         GoldenCase{"tools_list_stateless.json", true}),
                         [](const auto& info) { return info.param.stateless ? "stateless" : "legacy"; });

}  // namespace
}  // namespace ilvo::mcp
