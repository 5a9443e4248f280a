#include "brask/harness/stream/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Found by fuzzing: with a bad event before a line that is not UTF-8, a body
// read in one piece reported the later line (every line of a piece was
// checked before any was read) and a body read byte by byte the earlier one.
TEST(ReplyReader, FirstFaultInTheBodyIsReportedHoweverItArrives) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\x01}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xf5\"}}]}\n";
  std::vector<std::string> errors;
  for (const std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}}) {
    ReplyReader reader(config::ProviderKind::openrouter, quiet);
    std::string error;
    for (std::size_t at = 0; at < body.size() && error.empty(); at += piece)
      if (auto pushed = reader.push(body.substr(at, piece)); !pushed) error = pushed.error().to_string();
    EXPECT_EQ(reader.text(), "a") << piece;
    errors.push_back(error);
  }
  EXPECT_TRUE(errors.front().starts_with("Invalid provider stream event: ")) << errors.front();
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_EQ(errors[2], errors[0]);
}

// A byte-order mark before the first event is dropped, however the body is
// cut; bytes that only begin like one stay in the line.
TEST(ReplyReader, ALeadingByteOrderMarkIsDropped) {
  const std::string events =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n";
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
    ReplyReader reader(config::ProviderKind::openrouter, quiet);
    const std::string body = "\xEF\xBB\xBF" + events;
    for (std::size_t at = 0; at < body.size(); at += piece) ASSERT_TRUE(reader.push(body.substr(at, piece))) << piece;
    ASSERT_TRUE(reader.end());
    EXPECT_EQ(reader.text(), "ab") << piece;
    EXPECT_TRUE(reader.finished()) << piece;
  }
  ReplyReader halfway(config::ProviderKind::openrouter, quiet);
  ASSERT_TRUE(halfway.push("\xEF\xBB"));
  auto pushed = halfway.push("data: {}\n");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().to_string(), "Provider stream event is not valid UTF-8: invalid byte at position 0.");
}

}  // namespace
}  // namespace brask::harness
