#include "brask/harness/stream/reply_reader.h"

#include <gtest/gtest.h>

namespace brask::harness {
namespace {

const ReplySink quiet{nullptr, [](void*, std::string_view) {}, [](void*, const kit::json::Value&) {},
                      [](void*, config::ProviderKind, const kit::json::Value&) {}};

// However the client batches the body, lines under the cap pass and a line
// over it fails.
TEST(ReplyReader, LineCapDoesNotDependOnHowBytesAreBatched) {
  const std::string comment = ":" + std::string(2'999'998, 'p') + "\n";
  const std::string end = R"(data: {"choices":[{"delta":{"content":"y"},"finish_reason":"stop"}]})"
                          "\n";
  ReplyReader whole(config::ProviderKind::openrouter, quiet);
  ASSERT_TRUE(whole.push(comment + comment + end));  // 6 MB in one piece
  ASSERT_TRUE(whole.end());
  EXPECT_TRUE(whole.finished());
  EXPECT_EQ(whole.text(), "y");

  ReplyReader over(config::ProviderKind::openrouter, quiet);
  auto pushed = over.push(":" + std::string(4'000'000, 'p') + "\n");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().to_string(), "Provider stream event exceeded the size limit.");
}

}  // namespace
}  // namespace brask::harness
