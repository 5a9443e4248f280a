// Each stream fixture folded by the provider's official SDK and by our
// turn, both reading the same bytes from the fake provider in small pieces:
// text, calls and usage must agree, and where the SDK refuses a reply ours
// fails too. Fixtures named stop_* end on a stop reason our turn refuses
// (the SDKs hand such a reply back).
#include <gtest/gtest.h>

#include <filesystem>

#include "../session/fixtures.h"
#include "brask/harness/stream/provider_turn.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"
#include "peers/fake_browser.h"
#include "test_support/run_process.h"

namespace brask::harness {
namespace {

using config::ProviderKind;
namespace json = kit::json;
using harness::testing::parse;

struct UsageHost {
  json::Object usage;
  void stream_text(std::string_view) {}
  void stream_usage(const json::Value& u) { merge_usage(usage, u); }
  void track_tool_calls(ProviderKind, const json::Value&) {}
};

struct Dialect {
  std::string_view prefix;
  ProviderKind kind;
  std::string_view sdk_kind;
  std::string_view base;  // after the origin
  std::string_view path;
};

constexpr Dialect dialects[] = {
    {"chat_", ProviderKind::openrouter, "openrouter", "/v1", "/v1/chat/completions"},
    {"stop_chat_", ProviderKind::openrouter, "openrouter", "/v1", "/v1/chat/completions"},
    {"responses_", ProviderKind::openai, "openai", "/v1", "/v1/responses"},
    {"messages_", ProviderKind::anthropic, "anthropic", "/v1", "/v1/messages"},
    {"stop_messages_", ProviderKind::anthropic, "anthropic", "/v1", "/v1/messages"},
    {"gemini_", ProviderKind::gemini, "gemini", "/v1beta", "/v1beta/models/m:streamGenerateContent"},
    {"ollama_", ProviderKind::ollama, "ollama", "", "/api/chat"},
};

TEST(StreamOracleNode, SdkFoldsAgreeOnEveryFixture) {
  peers::FakeBrowser fake(FAKE_PROVIDER_SCRIPT);
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BRASK_HARNESS_TEST_DATA_DIR "/streams")) {
    const std::string name = entry.path().filename().string();
    const Dialect* d = nullptr;
    for (const auto& candidate : dialects)
      if (name.starts_with(candidate.prefix)) d = &candidate;
    ASSERT_NE(d, nullptr) << name;
    SCOPED_TRACE(name);
    // Pieces of 7 bytes split lines and multi-byte characters.
    fake.script(json::Array{json::Object{
        {"method", "POST"}, {"path", std::string(d->path)}, {"body_file", entry.path().string()}, {"chunk_size", 7}}});

    const auto sdk_run = test_support::run_process({"node", BRASK_HARNESS_TEST_DIR "/sdk/fold_stream.mjs", ILVO_NPM_DIR,
                                                    std::string(d->sdk_kind), fake.origin(), "m"});
    ASSERT_EQ(sdk_run.status, 0) << sdk_run.err;
    const json::Value sdk = parse(sdk_run.out);

    auto native = native::Session::create(
        d->kind, provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}}}, "", testing::no_catalog);
    ASSERT_TRUE(native);
    SessionOrigin origin;
    origin.connection.provider = d->kind;
    origin.connection.base_url = fake.origin() + std::string(d->base);
    origin.model_id = "m";
    auto session = Session::with_native(std::move(*native), std::move(origin));
    ASSERT_TRUE(session);
    UsageHost host;
    auto ours = run_provider_turn(*session, {}, host);

    if (sdk.find("error") || name.starts_with("stop_")) {
      EXPECT_FALSE(ours) << "the SDK said: " << sdk_run.out;
      ++checked;
      continue;
    }
    ASSERT_TRUE(ours) << ours.error().to_string();
    EXPECT_EQ(ours->text, sdk.find("text")->as_string());
    const auto& calls = sdk.find("calls")->as_array();
    ASSERT_EQ(ours->calls.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(ours->calls[i].name, calls[i].find("name")->as_string());
      EXPECT_EQ(parse(ours->calls[i].arguments), *calls[i].find("arguments"));
      if (const auto* id = calls[i].find("id"); id && id->is_string())
        EXPECT_EQ(ours->calls[i].id, id->as_string());
      else
        EXPECT_TRUE(ours->calls[i].id.starts_with("brask-"));
    }
    // Every usage count the SDK kept, ours kept with the same value.
    if (const auto* usage = sdk.find("usage"); usage && usage->is_object()) {
      for (const auto& [key, value] : usage->as_object()) {
        if (value.is_null()) continue;
        const auto* mine = host.usage.find(key);
        ASSERT_NE(mine, nullptr) << key;
        EXPECT_EQ(json::to_compact(*mine), json::to_compact(value)) << key;
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 9u);
}

}  // namespace
}  // namespace brask::harness
