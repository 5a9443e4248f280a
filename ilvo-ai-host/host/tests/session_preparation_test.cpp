/*
 * Prepares chat sessions against a scripted local HTTP server and checks what was asked of it and
 * what landed in the request body. The first tests call anthropic_output_ceiling directly for
 * good, malformed, missing, oversized and unanswered metadata; the later ones go through
 * prepare_host_session and prepare_harness_session, which pick the provider's dialect and output
 * cap. The server is shared by the fixture's tests, so its record has to be reset before requests
 * are counted. The last test uses its own temporary models directory and a fixed environment
 * instead of the server.
 */
#include "ilvo/host/session_preparation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "brask/config/local_models.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"
#include "test_support/stalled_listener.h"

namespace ilvo::host {
namespace {

namespace config = brask::config;

// The one refusal for metadata without a usable ceiling, expected whether the field is zero,
// negative, fractional, a string or absent.
const std::string ceiling_message =
    "Anthropic model metadata must advertise a positive max_tokens ceiling; "
    "no smaller output cap will be substituted.";

// Holds one server for the whole suite, which spares a start per test. Its helpers are static
// because they need nothing but that shared pointer.
class ProcessAnthropicCeiling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new peers::FakeBrowser(FAKE_PROVIDER_SCRIPT); }
  static void TearDownTestSuite() { delete fake_; }
  // Clears what the previous test left, so that requests().at(0) is the first request of the
  // current test.
  void SetUp() override { fake_->reset(); }

  static config::Connection anthropic() {
    config::Connection c;
    c.name = "Ilvo";
    c.provider = config::ProviderKind::anthropic;
    c.base_url = fake_->base_url();
    return c;
  }
  // Wraps a single route in brackets because script takes a JSON array. The parse result is
  // dereferenced unchecked, so the route must be valid JSON.
  static void reply(std::string_view route) {
    fake_->script(*kit::json::from_text<kit::json::Value>("[" + std::string(route) + "]"));
  }

  static inline peers::FakeBrowser* fake_ = nullptr;
};

// The two accepted rows sit beside near misses: 1 passes and 0 does not, 64000 passes and "64000"
// does not. An array holding the number is refused too, since the field is looked up in an object.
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
    // The row's body is spliced in as raw JSON: {"max_tokens": 1} gives {"path": "/v1/models/m",
    // "json": {"max_tokens": 1}}.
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
  // The reset in the loop leaves just the last row's request here, so this looks at the headers of
  // the call that was answered with [64000].
  const auto sent = fake_->requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("x-api-key"), "sk-a");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
}

// The slash becomes %2F and the space %20; a raw slash would split the ID into two path segments
// and ask for a different resource.
TEST_F(ProcessAnthropicCeiling, TheModelIdIsOnePathSegment) {
  reply(R"({"path": "/v1/models/org%2Fclaude%20x", "json": {"max_tokens": 8}})");
  auto ceiling = anthropic_output_ceiling(anthropic(), "org/claude x", "sk");
  ASSERT_TRUE(ceiling) << ceiling.error().to_string();
  EXPECT_EQ(fake_->requests().at(0).path, "/v1/models/org%2Fclaude%20x");
}

TEST_F(ProcessAnthropicCeiling, Failures) {
  reply(R"({"path": "/v1/models/m", "status": 404, "json": {}})");
  EXPECT_EQ(anthropic_output_ceiling(anthropic(), "m", "sk").error().to_string(),
            "The endpoint or model was not found. Check the endpoint and "
            "model ID. (HTTP 404 Not Found)");

  // A metadata reply one byte past the provider response cap.
  std::string pattern = (std::filesystem::temp_directory_path() / "ceiling-XXXXXX").string();
  // mkdtemp writes the chosen name over the XXXXXX in place, which is why the pattern is a mutable
  // string.
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  const std::string head = R"({"max_tokens":5,"pad":")", tail = "\"}";
  // The head has 23 bytes and the tail 2, so 7,999,976 filler bytes bring the file to 8,000,001.
  // The content is valid JSON with a ceiling of 5, which leaves the size as the reason for the
  // refusal. The temporary stream closes at the end of the statement, so the file is complete
  // before the request.
  std::ofstream(folder / "big") << head << std::string(8'000'001 - head.size() - tail.size(), 'x') << tail;
  fake_->reset();
  reply(R"({"path": "/v1/models/m", "content_type": "application/json", "body_file": ")" + (folder / "big").string() +
        "\"}");
  EXPECT_EQ(anthropic_output_ceiling(anthropic(), "m", "sk").error().to_string(),
            "Provider response exceeded the size limit.");
  std::filesystem::remove_all(folder);

  // Connecting has its own limit (15 seconds unless shortened) inside the
  // request's.
  EXPECT_EQ(FlowSettings{}.provider_connect_timeout, std::chrono::seconds(15));
  test_support::StalledListener stalled;
  ASSERT_TRUE(stalled.ok());
  auto unanswered = anthropic();
  unanswered.base_url = stalled.url("/v1");
  FlowSettings settings;
  // The two limits lie far apart on purpose: an end before the 30 seconds checked below can come
  // from the 300 ms connect limit but not from the 60 second request limit. The wide margin allows
  // for a slow machine.
  settings.provider_request_timeout = std::chrono::seconds(60);
  settings.provider_connect_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto unreached = anthropic_output_ceiling(unanswered, "m", "sk", {}, settings);
  ASSERT_FALSE(unreached);
  EXPECT_TRUE(unreached.error().to_string().starts_with("Could not connect to the provider: "))
      << unreached.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Where each dialect keeps its output cap.
const kit::json::Value* output_cap(const brask::harness::Session& session) {
  // Tries the two top-level names first, then the two nested ones, and returns null when none is
  // present. The pointer leads into the session's own body, so the session must outlive it.
  const auto& body = session.native()->body();
  if (const auto* v = body.find("max_output_tokens")) return v;
  if (const auto* v = body.find("max_tokens")) return v;
  for (const auto& [outer, inner] :
       {std::pair{"generationConfig", "maxOutputTokens"}, std::pair{"options", "num_predict"}})
    if (const auto* o = body.find(outer); o && o->if_object())
      if (const auto* v = o->if_object()->find(inner)) return v;
  return nullptr;
}

// Runs the six providers without and with an override of 128. Without one, anthropic alone carries
// a cap, the 64000 from its metadata; with one, the body of each provider carries 128.
TEST_F(ProcessAnthropicCeiling, SessionsByProviderWord) {
  struct Case {
    ProviderKind provider;
    config::ProviderKind kind;
    std::optional<std::uint64_t> override_tokens;
    std::optional<std::string> cap;  // compact JSON; none: no cap in the body
  };
  using K = config::ProviderKind;
  const Case cases[] = {
      {ProviderKind::openai, K::openai, {}, {}},
      {ProviderKind::openai_compatible, K::openai_compatible, {}, {}},
      {ProviderKind::openrouter, K::openrouter, {}, {}},
      {ProviderKind::gemini, K::gemini, {}, {}},
      {ProviderKind::ollama, K::ollama, {}, {}},
      {ProviderKind::anthropic, K::anthropic, {}, "64000"},
      {ProviderKind::openai, K::openai, 128, "128"},
      {ProviderKind::openai_compatible, K::openai_compatible, 128, "128"},
      {ProviderKind::openrouter, K::openrouter, 128, "128"},
      {ProviderKind::gemini, K::gemini, 128, "128"},
      {ProviderKind::ollama, K::ollama, 128, "128"},
      {ProviderKind::anthropic, K::anthropic, 128, "128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(word(c.provider)) + (c.override_tokens ? " with an override" : ""));
    fake_->reset();
    // Scripted for the other providers as well, so a stray metadata request from them would be
    // answered normally and show up in the request count below.
    reply(R"({"path": "/v1/models/m", "json": {"max_tokens": 64000}})");
    SessionInputs inputs;
    inputs.provider = c.provider;
    // Borrowed for its base URL; the kind is then overwritten to agree with the row's provider
    // word, as the two are separate fields.
    inputs.connection = anthropic();
    inputs.connection.provider = c.kind;
    inputs.model_id = "m";
    inputs.api_key = "sk";
    inputs.conversation = {{"user", "hello"}};
    inputs.instructions = "Be brief.";
    inputs.output_limit_override = c.override_tokens;
    auto made = prepare_host_session(std::move(inputs));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->native()->strict_tools(), c.provider == ProviderKind::openai);
    // The limit equals 96 × 1,048,576 bytes, that is 96 MiB.
    EXPECT_EQ(made->native()->request_byte_limit(), 100'663'296u);
    const auto* cap = output_cap(*made);
    // Compares JSON text, so the cap has to be a number: a string value would print with quotes
    // and differ from 128.
    EXPECT_EQ(cap ? std::optional(kit::json::to_compact(*cap)) : std::nullopt, c.cap);
    ASSERT_TRUE(made->compaction());
    EXPECT_EQ(made->compaction()->threshold, 16000u);
    EXPECT_EQ(made->compaction()->recent, 8u);
    EXPECT_EQ(made->compaction()->summary_bound, 4000u);
    // Only anthropic asks for the metadata, also under an override.
    EXPECT_EQ(fake_->requests().size(), c.provider == ProviderKind::anthropic ? 1u : 0u);
  }

  // The ceiling lookup still decides under an override.
  fake_->reset();
  reply(R"({"path": "/v1/models/m", "json": {"max_tokens": 0}})");
  SessionInputs inputs;
  inputs.provider = ProviderKind::anthropic;
  inputs.connection = anthropic();
  inputs.model_id = "m";
  inputs.conversation = {{"user", "hello"}};
  inputs.output_limit_override = 128;
  auto made = prepare_host_session(std::move(inputs));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), ceiling_message);
}

TEST(HarnessSessionPreparation, FromTheRunOptions) {
  std::string pattern = (std::filesystem::temp_directory_path() / "models-XXXXXX").string();
  const std::filesystem::path models = ::mkdtemp(pattern.data());
  const auto& row = brask::local::models::catalog().back();
  // A fixed environment and an empty registry keep the machine's own settings out of the test.
  const StoreSource stores{Environment::fixed({{"ILVO_MODELS_DIRECTORY", models.string()}}),
                           [] { return RegistryResult(config::Registry{}); }};
  const auto prepare = [&](ProviderKind provider, std::string model, const StoreSource& from) {
    RunOptions options;
    options.provider = provider;
    options.model = std::move(model);
    options.base_url = "http://127.0.0.1:9/v1";
    // These providers are prepared without an endpoint, so the address set above is taken out
    // again for them.
    if (provider == ProviderKind::ilvo || is_decision_provider(provider)) options.base_url.reset();
    return prepare_harness_session(options, {{"user", "hello"}}, "Be brief.", "session-1", std::nullopt, from);
  };

  for (const auto provider : {ProviderKind::qeth, ProviderKind::tarnel}) {
    auto made = prepare(provider, "", stores);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "Choose an LLM provider for chat.");
  }
  // The same model with an empty environment: the missing directory is reported rather than a
  // missing model.
  auto made = prepare(ProviderKind::ilvo, row.id, {Environment::fixed({}), stores.load_registry});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "Ilvo requires an explicit Models directory");
  // Now the directory exists but is empty, so the error names the model by the catalog's display
  // name.
  made = prepare(ProviderKind::ilvo, row.id, stores);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().to_string().starts_with(row.name + " is not installed.")) << made.error().to_string();
  const auto folder = config::ModelStore(models).directory_for(row.id);
  std::filesystem::create_directories(folder);
  // Four bytes under the catalog's file name are enough for the session to be made, so preparation
  // does not depend on the model's content.
  std::ofstream(folder / row.file) << "gguf";
  made = prepare(ProviderKind::ilvo, row.id, stores);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_NE(made->local(), nullptr);
  std::filesystem::remove_all(models);

  // openai's parameters: no storage and the prompt cache key; none for gemini.
  made = prepare(ProviderKind::openai, "gpt-4o", stores);
  ASSERT_TRUE(made) << made.error().to_string();
  // Refers into the session held by made, so it must not be used once made is assigned again for
  // gemini.
  const auto& body = made->native()->body();
  EXPECT_EQ(kit::json::to_compact(*body.find("store")), "false");
  ASSERT_NE(body.find("prompt_cache_key"), nullptr);
  made = prepare(ProviderKind::gemini, "gemini-x", stores);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->native()->body().find("prompt_cache_key"), nullptr);
}

}  // namespace
}  // namespace ilvo::host
