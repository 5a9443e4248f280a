/*
 * Checks three pieces of host logic inside the test process: the probe tool's nonce check, the
 * lookup of verified models in the embedded catalog, and the text key that identifies a page
 * element. The first two run tables of inputs against expected results, and the tool reports
 * success through a shared atomic flag as well as its return value. The catalog is one shared
 * object built on first use. Loading a bad catalog exits the process, so those cases run as death
 * tests.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "ilvo/host/element_identity.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/probe_constants.h"
#include "ilvo/host/probe_tool.h"
#include "ilvo/host/supported_models.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace tk = brask::harness::toolkit;

TEST(ModelProbeTool, NonceComparison) {
  const std::string nonce(probe_nonce);
  std::string upper = nonce, lower = nonce;
  // The cast keeps tolower defined for bytes above 0x7F. The first row needs at least one
  // upper-case letter in the nonce, or the lowered copy would be accepted.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string args;
    std::optional<std::string> error;  // the message; none when the call succeeds
    std::string shown;
  };
  const std::string mismatch = "the compatibility probe nonce did not match";
  const Case cases[] = {
      {R"({"nonce":")" + lower + R"("})", mismatch, "the tool failed"},
      {R"({"nonce":" )" + nonce + R"("})", mismatch, "the tool failed"},
      {R"({"nonce":")" + nonce + R"( "})", mismatch, "the tool failed"},
      {R"({"nonce":""})", mismatch, "the tool failed"},
      {R"({"nonce":")" + nonce + R"(","extra":1})", "", ""},
      {"null", "failed to parse tool arguments: invalid type: null, expected struct ModelProbeArgs at line 1 column 4",
       ""},
      {R"([")" + nonce + R"("])", "", ""},
  };
  for (const auto& c : cases) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Each row gets its own flag and tool, so a flag set by one row cannot hide in the next.
    auto r = ModelProbeTool(flag).call(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_FALSE(flag->load()) << c.args;
    // The expected text picks the branch: the mismatch text means the JSON parsed but the nonce
    // differed. An empty text pins only the prefix of the parse error, and other texts must match
    // whole.
    if (*c.error == mismatch) {
      EXPECT_EQ(r.error().message, mismatch);
      // The rendered output stays general while the message names the nonce; for parse errors
      // below, both are the same text.
      EXPECT_EQ(r.error().output.render(), "the tool failed");
      EXPECT_EQ(r.error().kind, tk::ErrorKind::other);
      EXPECT_EQ(r.error().retry, tk::RetryHint::unspecified);
      EXPECT_NE(r.error().source_as<ModelProbeToolError>(), nullptr);
    } else {
      EXPECT_EQ(r.error().kind, tk::ErrorKind::invalid_arguments) << c.args;
      EXPECT_TRUE(r.error().message.starts_with("failed to parse tool arguments: ")) << r.error().message;
      EXPECT_EQ(r.error().output.render(), r.error().message);
      if (!c.error->empty()) {
        EXPECT_EQ(r.error().message, *c.error);
      }
    }
  }

  // A wrong call, then two right ones: the flag is set and stays set.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const ModelProbeTool tool(flag);
  EXPECT_FALSE(tool.call(R"({"nonce":"wrong"})"));
  for (int i = 0; i < 2; ++i) {
    // White space around the JSON object is accepted, unlike the spaces inside the nonce string
    // above.
    auto ok = tool.call(" {\"nonce\":\"" + nonce + "\"}\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, tk::ToolOutput::text("ILVO_TOOL_OK"));
    EXPECT_TRUE(flag->load());
  }
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(
      kit::json::to_text(tool.parameters()),
      R"({"type":"object","properties":{"nonce":{"type":"string","description":"The exact nonce supplied by Ilvo."}},"required":["nonce"],"additionalProperties":false})");
}

TEST(SupportedModels, Lookup) {
  struct Case {
    ProviderKind kind;
    std::string_view model;
    bool verified;
  };
  // A name counts only under its own provider and in full: openrouter needs the `openai/` prefix,
  // and the anthropic name without its date suffix is not verified.
  const Case cases[] = {
      {ProviderKind::openai, "gpt-5.4-mini", true},
      {ProviderKind::openai, "GPT-5.4-MINI", true},
      {ProviderKind::openai, "gpt-5.4-nano", false},
      {ProviderKind::openrouter, "gpt-5.6-terra", false},
      {ProviderKind::openrouter, "openai/gpt-5.6-terra", true},
      {ProviderKind::anthropic, "claude-haiku-4-5", false},
      {ProviderKind::anthropic, "claude-haiku-4-5-20251001", true},
      {ProviderKind::gemini, "gemini-3.7-flash", true},
      {ProviderKind::openai_compatible, "gpt-5.5", false},
      {ProviderKind::ollama, "gpt-5.5", false},
  };
  // Concurrent first use: one parse, one catalog.
  std::vector<std::future<const SupportedModelsCatalog*>> first;
  for (int i = 0; i < 8; ++i)
    first.push_back(std::async(std::launch::async, [] { return &supported_models_catalog(); }));
  // Equal addresses show that all eight threads got the object that later calls return.
  for (auto& f : first) EXPECT_EQ(f.get(), &supported_models_catalog());
  for (const auto& c : cases) EXPECT_EQ(is_ilvo_verified_model(c.kind, c.model), c.verified) << c.model;
  EXPECT_EQ(supported_models_catalog().catalog_version, "2026-08-25");
  EXPECT_EQ(supported_models_catalog().providers.size(), 4u);
}

TEST(SupportedModelsDeathTest, BadCatalogEndsTheProcess) {
  // The patterns are anchored at both ends, so standard error may hold nothing else. In the last
  // row the closing brace is column 57, the space 58 and the stray x 59.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"schema_version":2,"catalog_version":"v","providers":[]})",
       "^assertion `left == right` failed: unsupported model catalog schema \\(left: 2, right: 1\\)\n$"},
      {R"({"schema_version":1,"catalog_version":" \t ","providers":[]})",
       "^the model catalog version must not be empty\n$"},
      {R"({"schema_version":1,"catalog_version":"v","providers":[]} x)",
       "^the embedded supported-model catalog must be valid JSON: trailing characters at line 1 column 59\n$"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EXIT(load_supported_models_catalog(text), testing::ExitedWithCode(1), message);
  // Other keys are skipped.
  auto ok = load_supported_models_catalog(
      R"({"schema_version":1,"catalog_version":"v","extra":[1],"providers":[{"id":"openai","adapter":"x","models":[{"id":"m","display_name":"M"}]}]})");
  EXPECT_TRUE(is_verified_in(ok, ProviderKind::openai, "M"));
}

TEST(ElementIdentityKey, UsesRoleNameDestinationAndContext) {
  client::ObservationElement link{.ref = "e1", .role = "link", .name = "  Read\n more ", .destination = "/a"};
  // Runs of white space in the name become one space and the ends are trimmed. A line feed left in
  // the name would read as the separator between two fields.
  EXPECT_EQ(element_identity_key(link), "link\nRead more\n/a\n");
  auto other = link;
  other.destination = "/b";
  EXPECT_NE(element_identity_key(other), element_identity_key(link));
  auto spaced = link;
  spaced.name = "Read more";
  spaced.ref = "e9";
  spaced.states = {"focused"};
  spaced.value = "x";
  spaced.in_viewport = true;
  EXPECT_EQ(element_identity_key(spaced), element_identity_key(link));
  client::ObservationElement bare{.role = "button", .name = "Go"};
  // A missing destination keeps its empty line, so a context stays the fourth field.
  EXPECT_EQ(element_identity_key(bare), "button\nGo\n\n");
  bare.context = "form";
  EXPECT_EQ(element_identity_key(bare), "button\nGo\n\nform");
}

}  // namespace
}  // namespace ilvo::host
