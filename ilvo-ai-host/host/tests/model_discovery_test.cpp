/*
 * Checks what model discovery reports for different provider kinds. Some kinds are answered from
 * fixed or local lists without a server, others from a provider's listing, which a scripted fake
 * serves here. Found models are then classified into the records the caller sees, or dropped.
 * Results are compared as written JSON or by the order of their ids, and failures by their exact
 * text, which names the provider.
 */
#include "ilvo/host/model_discovery.h"

#include <gtest/gtest.h>

#include "brask/config/decision_models.h"
#include "kit/json/json.h"
#include "peers/fake_browser.h"

namespace ilvo::host {
namespace {

// Both sources of a models directory are empty here, the environment and the registry, so the
// outcome does not depend on the settings of the machine running the test.
DiscoverySettings no_models_directory() {
  return {.stores = {Environment::fixed({}), [] { return RegistryResult(brask::config::Registry{}); }}};
}

TEST(ModelDiscovery, DecisionAndLocalKinds) {
  auto listed = discover_models(ProviderKind::qeth, "k", std::nullopt, {}, no_models_directory());
  ASSERT_TRUE(listed);
  EXPECT_EQ(
      kit::json::to_text(*listed),
      R"([{"id":"qeth-latest","display_name":"Qeth","verification":"unverified","supports_tools":"unsupported"}])");
  listed = discover_models(ProviderKind::tarnel, std::nullopt, std::nullopt, {}, no_models_directory());
  ASSERT_TRUE(listed);
  // The tarnel list follows the local catalog and needs neither a key nor a models directory.
  EXPECT_EQ(listed->size(), brask::decision::local::catalog().size());

  // Unlike the two kinds above, ilvo fails without a directory instead of returning a list.
  listed = discover_models(ProviderKind::ilvo, std::nullopt, std::nullopt, {}, no_models_directory());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "Could not load models from ilvo: Ilvo requires an explicit Models directory");

  std::string pattern = (std::filesystem::temp_directory_path() / "discovery-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, so the pattern has to be a
  // writable string of its own.
  const std::filesystem::path models = ::mkdtemp(pattern.data());
  auto settings = no_models_directory();
  settings.stores.env = Environment::fixed({{"ILVO_MODELS_DIRECTORY", models.string()}});
  listed = discover_models(ProviderKind::ilvo, std::nullopt, std::nullopt, {}, settings);
  ASSERT_TRUE(listed) << listed.error().to_string();
  // A directory that exists but holds no models is a success with an empty list, distinct from the
  // error for a missing setting.
  EXPECT_TRUE(listed->empty());
  std::filesystem::remove_all(models);
}

TEST(ModelDiscovery, ClassificationPerKind) {
  using M = brask::provider::Model;
  struct Case {
    const char* name;
    ProviderKind kind;
    M found;
    std::optional<std::string> expected;  // the written record; none: dropped
  };
  // For openrouter a model is kept only when tool support is known to be true; false and unknown
  // both drop it. The other kinds keep a model with an unknown flag. A verified id overrides the
  // provider's flag, as gpt-5.6-sol does with false becoming "supported", and an embedding model
  // is dropped even with tools.
  const Case cases[] = {
      {"openrouter without tools", ProviderKind::openrouter, {"x/chat", "Chat", {}, false}, {}},
      {"openrouter, tools unknown", ProviderKind::openrouter, {"x/chat", "Chat", {}, {}}, {}},
      {"openrouter with tools",
       ProviderKind::openrouter,
       {"x/chat", "Chat", 5, true},
       R"({"id":"x/chat","display_name":"Chat","created_at":5,"verification":"compatible","supports_tools":"supported"})"},
      {"ollama, no tools flag",
       ProviderKind::ollama,
       {"llama3", "llama3", {}, {}},
       R"({"id":"llama3","display_name":"llama3","verification":"unverified","supports_tools":"unknown"})"},
      {"verified without a tools flag",
       ProviderKind::openai,
       {"gpt-5.6-sol", "GPT", {}, false},
       R"({"id":"gpt-5.6-sol","display_name":"GPT","verification":"verified","supports_tools":"supported"})"},
      {"openai with tools",
       ProviderKind::openai,
       {"custom", "Custom", {}, true},
       R"({"id":"custom","display_name":"Custom","verification":"unverified","supports_tools":"supported"})"},
      {"not a chat model", ProviderKind::openai, {"text-embedding-3-small", "E", {}, true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = classify_discovered_models(c.kind, {c.found});
    if (!c.expected) {
      // No expected record means the model must be missing from the output, not present with some
      // weaker mark.
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(kit::json::to_text(out[0]), *c.expected);
  }
}

class ProcessModelDiscovery : public ::testing::Test {
 protected:
  // A member of the fixture, so a test gets its own server and no script from another one.
  peers::FakeBrowser fake{FAKE_PROVIDER_SCRIPT};
};

TEST_F(ProcessModelDiscovery, SortedAndFailuresNamed) {
  fake.script(*kit::json::from_text<kit::json::Value>(R"([{"path": "/v1/models", "json": {"data": [
      {"id": "b-old", "name": "Zed", "created": 1},
      {"id": "c-none", "name": "alpha"},
      {"id": "a-new", "name": "Beta", "created": 9},
      {"id": "d-none", "name": "Alpha"}]}}])"));
  auto listed = discover_models(ProviderKind::openai_compatible, std::nullopt, fake.base_url());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& m : *listed) ids.push_back(m.id);
  // Newest first: 9, then 1. Entries without a time follow by name regardless of case; "alpha" and
  // "Alpha" tie there, so the id puts c-none before d-none.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-new", "b-old", "c-none", "d-none"}));

  fake.reset();
  fake.script(*kit::json::from_text<kit::json::Value>(R"([{"path": "/v1/models", "status": 401, "json": {}}])"));
  listed = discover_models(ProviderKind::anthropic, "sk", fake.base_url());
  ASSERT_FALSE(listed);
  // Two layers show in the text: discovery's own prefix with the provider kind, then the listing's
  // message with the HTTP status.
  EXPECT_EQ(listed.error().to_string(),
            "Could not configure anthropic model discovery: The provider rejected access. Check your API key and "
            "model permissions. (HTTP 401 Unauthorized)");
}

}  // namespace
}  // namespace ilvo::host
