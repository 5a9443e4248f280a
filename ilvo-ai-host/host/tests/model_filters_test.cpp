/*
 * Checks the rules applied to models and profiles without contacting a provider: which ids are
 * offered, in what order, which probe errors count as passing trouble, and when a key is required.
 * The last two tests send a saved profile, an optional override model and a key through
 * delegate_config_values. One expects the name of the offending field, the other the complete
 * resulting configuration.
 */
#include "ilvo/host/model_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ilvo::host {
namespace {

using K = ProviderKind;
using S = CapabilitySupport;

TEST(ModelFilters, CandidateModels) {
  struct Case {
    K kind;
    std::string id;
    bool candidate;
  };
  // Two sorts of rule meet here. Some word parts exclude an id wherever they stand, as in
  // "multiembedder", while the codex ids are compared whole and only count against openai. The
  // "aqa" and "antigravity" ids are refused for gemini but pass for openai. An empty id matches no
  // rule and stays a candidate.
  const Case cases[] = {
      {K::openai, "gpt-5.1", true},
      {K::openai, "gpt-5-codex", false},
      {K::openai, "GPT-5.1-Codex-Max", false},  // lower-cased before the exact match
      {K::openrouter, "gpt-5-codex", true},
      {K::openai, "gpt-5-codex-2", true},  // exact ids only
      {K::openai, "text-embedding-3-large", false},
      {K::anthropic, "multiembedder", false},
      {K::ollama, "gpt-realtime-mini", false},
      {K::gemini, "gemini-2.0-flash-live-001", false},
      {K::openrouter, "deliverer", false},  // "live" inside a longer word
      {K::openai, "gpt-4o-search-preview", false},
      {K::openai, "gpt-4o-mini-TTS", false},
      {K::gemini, "models/aqa", false},
      {K::gemini, "AQA", false},
      {K::openai, "models/aqa", true},
      {K::gemini, "Models/Gemini-2.5-Pro", false},
      {K::openrouter, "google/gemini-2.5-pro", true},
      {K::gemini, "gemini-antigravity-preview", false},
      {K::openai, "antigravity", true},
      {K::openai, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ilvo_candidate_model(c.kind, c.id), c.candidate) << c.id;
}

TEST(ModelFilters, SortOrdersByTimeThenNameThenId) {
  // Verification and tool support are the same for all entries, so only time, name and id can
  // decide the order.
  const auto model = [](std::string id, std::string name, std::optional<std::uint64_t> created) {
    return DiscoveredModel{std::move(id), std::move(name), created, ModelVerification::unverified, S::unknown};
  };
  std::vector<DiscoveredModel> models = {
      model("n2", "Zeta", std::nullopt),
      model("old", "Alpha", 5),
      model("b", "beta", 10),
      model("a", "Beta", 10),
      model("c", "ÉCLAIR", 10),  // Unicode lower case: "éclair" sorts after ASCII letters
      model("d", "Delta", 10),
      model("n1", "alpha", std::nullopt),
      model("max", "max", UINT64_MAX),
      model("zero", "zero", 0),
  };
  sort_discovered_models(models);
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  // Newest first, then the lower-cased name, then the id. At time 10 "beta" and "Beta" tie, so id
  // "a" precedes "b", followed by delta and éclair. A time of 0 is still a time, so "zero" comes
  // before the entries that have none.
  EXPECT_EQ(ids, (std::vector<std::string>{"max", "a", "b", "d", "c", "old", "zero", "n1", "n2"}));

  // Stable: equal keys keep their order.
  std::vector<DiscoveredModel> same = {model("x", "X", 1), model("x", "X", 1)};
  // Verification is not a sort key, so it can mark the second of two equal entries and show
  // whether they changed places.
  same[1].verification = ModelVerification::verified;
  sort_discovered_models(same);
  EXPECT_EQ(same[1].verification, ModelVerification::verified);
}

TEST(ModelFilters, ProbeErrors) {
  struct Case {
    std::string message;
    ProbeFailure expected;
  };
  // The message is searched as text without regard to case. A 5xx status is not enough by itself,
  // as 501 counts as failed, and so does an empty message.
  const Case cases[] = {
      {"HTTP 503 Service Unavailable", ProbeFailure::transient},
      {"Rate Limit exceeded", ProbeFailure::transient},
      {"request TIMED OUT", ProbeFailure::transient},
      {"Model is Overloaded", ProbeFailure::transient},
      {"expected 5000 tokens", ProbeFailure::transient},  // holds "500"
      {"invalid api key", ProbeFailure::failed},
      {"HTTP 501", ProbeFailure::failed},
      {"", ProbeFailure::failed},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_probe_error(c.message), c.expected) << c.message;

  const std::string thousand(1000, 'e');
  // Exactly 1000 characters fit and come back unchanged, without an ellipsis.
  EXPECT_EQ(bound_probe_message(thousand), thousand);
  std::string accents;
  for (int i = 0; i < 1001; ++i) accents += "é";
  std::string expected;
  for (int i = 0; i < 999; ++i) expected += "é";
  // The limit counts characters, not bytes. 1001 accented letters are one too many, so 999 are
  // kept and the ellipsis makes 1000; cutting by bytes could split a letter in two.
  EXPECT_EQ(bound_probe_message(accents), expected + "…");
}

TEST(ModelFilters, RequiredApiKey) {
  // Blankness is only tested for. A usable key comes back with its spaces, not trimmed.
  EXPECT_EQ(required_api_key(std::string(" sk-1 "), K::openai).value(), " sk-1 ");
  // Absent, empty and blank keys are refused alike. The no-break space counts as blank too, which
  // a check for ASCII white space would miss.
  for (const auto& saved :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t\u00a0"}}) {
    const auto key = required_api_key(saved, K::anthropic);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().to_string(), "The anthropic provider requires an API key");
  }
}

TEST(ModelFilters, DelegateConfigRefusals) {
  struct Case {
    std::string name;
    DelegateProfile profile;
    std::optional<std::string> model;
    std::optional<std::string> key;
    std::string field;
  };
  // Each profile breaks a single rule, so the field named in the error can have only one cause.
  // Together with the accepted values 1 and 128 in the next test, the refused 0 and 129 fix both
  // ends of the turn limit. A blank base URL is an error, not the same as leaving it out.
  const Case cases[] = {
      {"no model", {.model = " ", .kind = K::openai}, std::string("  "), std::string("k"), "model"},
      {"blank base url", {.model = "m", .base_url = " ", .kind = K::ollama}, {}, {}, "base_url"},
      {"compatible without url", {.model = "m", .kind = K::openai_compatible}, {}, {}, "base_url"},
      {"zero turns", {.turn_limit = 0, .model = "m", .kind = K::ollama}, {}, {}, "turn_limit"},
      {"129 turns", {.turn_limit = 129, .model = "m", .kind = K::ollama}, {}, {}, "turn_limit"},
      {"zero pixels", {.max_image_pixels = 0, .model = "m", .kind = K::ollama}, {}, {}, "max_image_pixels"},
      {"zero edge", {.max_image_long_edge = 0, .model = "m", .kind = K::ollama}, {}, {}, "max_image_long_edge"},
      {"openai without key", {.model = "m", .kind = K::openai}, {}, std::string(" "), "api_key"},
      {"anthropic without key",
       {.model = "m", .image_tool_results = S::supported, .kind = K::anthropic},
       {},
       {},
       "api_key"},
  };
  for (const auto& c : cases) {
    const auto config = delegate_config_values(c.profile, "p", c.model, c.key);
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().field, c.field) << c.name;
  }
}

// The profile supplies the values, and an override model replaces its model. Image limits and
// image support describe the profile's model, so they survive only if the override names that same
// model.
TEST(ModelFilters, DelegateConfigValues) {
  struct Case {
    std::string name;
    DelegateProfile profile;
    std::optional<std::string> model;
    std::optional<std::string> key;
    // Filled by position in the cases: pixel limit, long edge, image support, model, key, base
    // URL, turn limit, kind.
    DelegateModelConfig expected;
  };
  // With "GPT-5" in the profile and " gpt-5 " as override the names match without case and outer
  // spaces, so the limit of 7 pixels stays and the trimmed override is used. With "gpt-5-mini" the
  // 7 is dropped and support becomes unknown. Left unset, support depends on the kind: unsupported
  // for openrouter and ilvo, unknown for ollama and gemini.
  const Case cases[] = {
      {"openai defaults",
       {.model = " gpt-5 ", .kind = K::openai},
       {},
       std::string("k"),
       {1'500'000, 1536, S::supported, "gpt-5", std::string("k"), {}, 24, K::openai}},
      {"same model in other case keeps images",
       {.turn_limit = 128, .max_image_pixels = 7, .model = "GPT-5", .kind = K::openai},
       std::string(" gpt-5 "),
       std::string("k"),
       {7, 1536, S::supported, "gpt-5", std::string("k"), {}, 128, K::openai}},
      {"other model drops images",
       {.max_image_pixels = 7, .model = "gpt-5", .kind = K::openai},
       std::string("gpt-5-mini"),
       std::string("k"),
       {{}, {}, S::unknown, "gpt-5-mini", std::string("k"), {}, 24, K::openai}},
      {"profile setting wins",
       {.max_image_long_edge = 900,
        .model = "m",
        .base_url = " http://h/v1 ",
        .image_tool_results = S::supported,
        .kind = K::openai_compatible},
       {},
       {},
       {{}, 900, S::supported, "m", {}, std::string("http://h/v1"), 24, K::openai_compatible}},
      {"ollama without key",
       {.model = "llama", .kind = K::ollama},
       {},
       {},
       {{}, {}, S::unknown, "llama", {}, {}, 24, K::ollama}},
      {"openrouter with key",
       {.model = "x", .kind = K::openrouter},
       {},
       std::string("k"),
       {{}, {}, S::unsupported, "x", std::string("k"), {}, 24, K::openrouter}},
      {"gemini with key",
       {.turn_limit = 1, .model = "g", .kind = K::gemini},
       {},
       std::string("k"),
       {{}, {}, S::unknown, "g", std::string("k"), {}, 1, K::gemini}},
      {"ilvo without key",
       {.model = "local", .kind = K::ilvo},
       {},
       {},
       {{}, {}, S::unsupported, "local", {}, {}, 24, K::ilvo}},
  };
  for (const auto& c : cases) {
    const auto config = delegate_config_values(c.profile, "p", c.model, c.key);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // config that holds a value.
    ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().field;
    EXPECT_EQ(*config, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ilvo::host
