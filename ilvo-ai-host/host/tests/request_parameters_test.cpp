// Provider request parameters, the cache-write count of a reply, and the
// chat preamble.
#include <gtest/gtest.h>

#include "host_events_text.h"

#include <algorithm>

#include "ilvo/host/chat_preamble.h"
#include "ilvo/host/request_parameters.h"
#include "kit/json/json.h"
#include "test_support/read_file.h"

namespace ilvo::host {
namespace {

using testing::parse_json;

namespace json = kit::json;

// Prints a missing object as "absent", which keeps it distinct from an empty one, "{}".
std::string text_of(const std::optional<json::Object>& o) {
  return o ? json::to_compact(json::Value(*o)) : std::string("absent");
}

// Comparing compact text instead of parsed values makes the order of the keys part of each check.
TEST(RequestParameters, EachBuilderWritesItsKeysInOrder) {
  using O = std::optional<std::string_view>;
  EXPECT_EQ(text_of(openai_compatible_request_parameters(O(), O())), "absent");
  EXPECT_EQ(text_of(openai_compatible_request_parameters("low", O())), R"({"reasoning_effort":"low"})");
  EXPECT_EQ(text_of(openai_compatible_request_parameters(O(), "flex")), R"({"service_tier":"flex"})");
  EXPECT_EQ(text_of(openai_compatible_request_parameters("max", "default")),
            R"({"reasoning_effort":"max","service_tier":"default"})");
  // The provider object is written even when both options are missing, so this builder gives an
  // object where the one above gives none.
  EXPECT_EQ(text_of(openrouter_request_parameters(O(), O())), R"({"provider":{"require_parameters":true}})");
  EXPECT_EQ(text_of(openrouter_request_parameters("high", "priority")),
            R"({"reasoning_effort":"high","service_tier":"priority","provider":{"require_parameters":true}})");

  // Without effort or tier, the storage flag and the cache key still go out. The digits are the
  // hash checked in the next test for the same model without a scope.
  EXPECT_EQ(text_of(openai_responses_request_parameters("m", O(), O(), O())),
            R"({"store":false,"prompt_cache_key":"ilvo-57f454bb8e580bd9"})");
  // The context entry appears for names starting with "gpt-5.6" in either case. "gpt-5.5" and the
  // shorter "gpt-5." are near misses that get the effort alone.
  const struct {
    std::string_view model;
    std::string_view reasoning;
  } models[] = {
      {"GPT-5.6-mini", R"({"effort":"low","context":"current_turn"})"},
      {"gpt-5.6", R"({"effort":"low","context":"current_turn"})"},
      {"gpt-5.5", R"({"effort":"low"})"},
      {"gpt-5.", R"({"effort":"low"})"},
  };
  for (const auto& m : models) {
    const auto o = openai_responses_request_parameters(m.model, "chat-1", "low", "flex");
    EXPECT_EQ(json::to_compact(*o.find("reasoning")), m.reasoning) << m.model;
    // Positions are checked because order matters here too; index 2 is the reasoning object looked
    // up above.
    EXPECT_EQ(o[0].first, "store");
    EXPECT_EQ(o[1].first, "prompt_cache_key");
    EXPECT_EQ(o[3].first, "service_tier");
  }
}

TEST(RequestParameters, PromptCacheKeyFollowsModelAndScopeBytes) {
  EXPECT_EQ(prompt_cache_hash("m", std::nullopt), 0x57f454bb8e580bd9u);  // "m:one-shot", ten bytes
  // A missing scope hashes exactly like the literal scope "one-shot", so the two share a key.
  EXPECT_EQ(prompt_cache_hash("m", std::nullopt), prompt_cache_hash("m", "one-shot"));
  EXPECT_EQ(prompt_cache_hash("gpt-5.4", "chat-1"), 0x5f7e7edb82b6ab78u);
  EXPECT_EQ(prompt_cache_hash("gpt-5.4", "chat-2"), 0x5f7e81db82b6b091u);
  // The hash works on the bytes as given, so case matters here, unlike in the choice of reasoning
  // context.
  EXPECT_NE(prompt_cache_hash("gpt-5.4", "chat-1"), prompt_cache_hash("Gpt-5.4", "chat-1"));
  // The key is zero-padded to 16 digits.
  const auto key =
      json::to_compact(*openai_responses_request_parameters("gpt-5.5", std::nullopt, std::nullopt, std::nullopt)
                            .find("prompt_cache_key"));
  EXPECT_EQ(key, R"("ilvo-5cd8b0deea6e5546")");
}

// The reply's count is capped at the input count, and the larger of that and the count already in
// the usage wins. With 100 input tokens, 250 written gives 100; with 60 already counted, 40
// written gives 60. With no input count the cap is 0, so 60 stays 60 although the reply says 400.
// A negative, fractional, exponent or quoted count adds nothing.
TEST(RequestParameters, CacheWriteTokensAreBoundedByTheInputCount) {
  using U = brask::harness::TokenUsage;
  // Takes the number as text, so that spellings such as 40.0 and 4e1 reach the parser as written.
  const auto reply = [](std::string_view written) {
    return parse_json(std::string(R"({"usage":{"input_tokens_details":{"cache_write_tokens":)") + std::string(written) +
                      "}}}");
  };
  const struct {
    U usage;
    json::Value raw;
    std::uint64_t expected;
  } cases[] = {
      {U{.input_tokens = 100}, reply("250"), 100},
      {U{.input_tokens = 100}, reply("40"), 40},
      {U{.input_tokens = 100, .cache_creation_input_tokens = 60}, reply("40"), 60},
      {U{.cache_creation_input_tokens = 60}, reply("400"), 60},
      {U{}, reply("400"), 0},
      {U{.input_tokens = 100}, reply("-5"), 0},
      {U{.input_tokens = 100}, reply("40.0"), 0},
      {U{.input_tokens = 100}, reply("4e1"), 0},
      {U{.input_tokens = 100}, reply(R"("40")"), 0},
      {U{.input_tokens = 100}, parse_json(R"({"usage":[1]})"), 0},
      {U{.input_tokens = 100}, parse_json("null"), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reported_cache_creation_input_tokens(c.usage, c.raw), c.expected) << json::to_compact(c.raw);
}

// Both texts whole, against golden copies: any change inside them shows.
TEST(ChatPreamble, TheDelegateHintFollowsOnlyWithAConfiguredProfile) {
  const std::string base = test_support::read_file(ILVO_HOST_TEST_DATA_DIR "/chat_preamble.txt");
  const std::string hint = test_support::read_file(ILVO_HOST_TEST_DATA_DIR "/chat_preamble_delegate_hint.txt");
  auto scope = ObservationScope::create();
  const std::string plain = configured_chat_preamble(*scope);
  EXPECT_EQ(plain, base);
  EXPECT_EQ(chat_preamble_base, base);
  // The base is a single line, so its golden file must not end in a newline either.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 0);
  EXPECT_EQ(plain.find("session_id"), std::string::npos);

  // An empty object is enough: the hint depends on a profile being there, not on its settings.
  scope->delegate_configs.with([](auto& profiles) { profiles.emplace("fast", json::Value(json::Object{})); });
  EXPECT_EQ(chat_preamble_delegate_hint, hint);
  // One newline separates the two texts, and the base stays unchanged in front of the hint.
  EXPECT_EQ(configured_chat_preamble(*scope), base + "\n" + hint);
}

}  // namespace
}  // namespace ilvo::host
