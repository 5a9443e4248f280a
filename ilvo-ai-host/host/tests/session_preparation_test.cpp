#include "ilvo/host/session_preparation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kit/json/json.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

namespace config = brask::config;

const std::string ceiling_message =
    "Could not configure the model provider: Anthropic model metadata must advertise a positive max_tokens ceiling; "
    "no smaller output cap will be substituted.";

class ProcessAnthropicCeiling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new peers::FakeBrowser(FAKE_PROVIDER_SCRIPT); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override { fake_->reset(); }

  static config::Connection anthropic() {
    config::Connection c;
    c.name = "Ilvo";
    c.provider = config::ProviderKind::anthropic;
    c.base_url = fake_->base_url();
    return c;
  }
  static void reply(std::string_view route) {
    fake_->script(*kit::json::from_text<kit::json::Value>("[" + std::string(route) + "]"));
  }

  static inline peers::FakeBrowser* fake_ = nullptr;
};

TEST_F(ProcessAnthropicCeiling, OnlyAPositiveWholeNumberIsACeiling) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> ceiling;  // none: the ceiling message
  };
  const Case cases[] = {
      {R"({"max_tokens": 64000, "id": "m"})", 64000},
      {R"({"max_tokens": 1})", 1},
      {R"({"max_tokens": 0})", {}},
      {R"({"max_tokens": -1})", {}},
      {R"({"max_tokens": 1.5})", {}},
      {R"({"max_tokens": "64000"})", {}},
      {R"({"id": "m"})", {}},
      {R"([64000])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_->reset();
    reply(std::string(R"({"path": "/v1/models/m", "json": )") + c.body + "}");
    auto ceiling = anthropic_output_ceiling(anthropic(), "m", "sk-a");
    if (c.ceiling) {
      ASSERT_TRUE(ceiling) << ceiling.error().to_string();
      EXPECT_EQ(*ceiling, *c.ceiling);
    } else {
      ASSERT_FALSE(ceiling);
      EXPECT_EQ(ceiling.error().to_string(), ceiling_message);
    }
  }
  const auto sent = fake_->requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("x-api-key"), "sk-a");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
}

TEST_F(ProcessAnthropicCeiling, TheModelIdIsOnePathSegment) {
  reply(R"({"path": "/v1/models/org%2Fclaude%20x", "json": {"max_tokens": 8}})");
  auto ceiling = anthropic_output_ceiling(anthropic(), "org/claude x", "sk");
  ASSERT_TRUE(ceiling) << ceiling.error().to_string();
  EXPECT_EQ(fake_->requests().at(0).path, "/v1/models/org%2Fclaude%20x");
}

TEST_F(ProcessAnthropicCeiling, Failures) {
  reply(R"({"path": "/v1/models/m", "status": 404, "json": {}})");
  EXPECT_EQ(anthropic_output_ceiling(anthropic(), "m", "sk").error().to_string(),
            "Could not configure the model provider: The endpoint or model was not found. Check the endpoint and "
            "model ID. (HTTP 404 Not Found)");

  // A metadata reply one byte past the provider response cap.
  std::string pattern = (std::filesystem::temp_directory_path() / "ceiling-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  const std::string head = R"({"max_tokens":5,"pad":")", tail = "\"}";
  std::ofstream(folder / "big") << head << std::string(8'000'001 - head.size() - tail.size(), 'x') << tail;
  fake_->reset();
  reply(R"({"path": "/v1/models/m", "content_type": "application/json", "body_file": ")" + (folder / "big").string() +
        "\"}");
  EXPECT_EQ(anthropic_output_ceiling(anthropic(), "m", "sk").error().to_string(),
            "Could not configure the model provider: Provider response exceeded the size limit.");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ilvo::host
