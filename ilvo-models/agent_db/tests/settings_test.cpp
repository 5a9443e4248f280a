/*
 * Feeds accepted and refused input to the agent settings validators and compares each result as
 * one line of text: "ok: " with the accepted value, or the full error message. That lets a single
 * table hold successes and failures side by side. The JSON validators take a pointer to a parsed
 * value, where a null pointer means the key is absent and differs from a JSON null; the text
 * validators take strings and return the form to be kept. The writers are run on validated or
 * default settings. The tests share helpers but no state, so they can run in any order.
 */
#include "ilvo/models/agent/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/json/json.h"
#include "outcome.h"

namespace ilvo::models::agent {
namespace {

using ilvo::models::testing::outcome;
using kit::json::Value;

// The text must be well-formed JSON, because the result is dereferenced without a check.
Value json(std::string_view text) { return *kit::json::from_text<Value>(text); }

// Builds `count` rules with consecutive codes, so they are unique: rules_of(101) covers 100 to
// 200, within the permitted codes, and can be refused only for its number of rules.
std::string rules_of(int count, int first_code = 100) {
  std::string out = "[";
  for (int i = 0; i < count; ++i)
    out += (i ? "," : "") + std::string(R"({"action":"notification","status_code":)") + std::to_string(first_code + i) +
           R"(,"repeats":1})";
  return out + "]";
}

// Shows just the number of rules; their fields are checked through the writer.
std::string show_rules(const std::vector<HttpRule>& rules) { return std::to_string(rules.size()) + " rules"; }

// The answer for a wrong shape: not an array of objects, a missing or extra key, another action,
// or a number of the wrong kind. 65536 and -1 land here, while 700 gets the range message below.
constexpr std::string_view require =
    "Capture: HTTP rules require status_code and repeats integers and action notification";
// The answer for rules that are well formed but break a range, repeat a code or are too many.
constexpr std::string_view limits =
    "Capture: Use up to 100 unique HTTP codes (100...599) with repeats between 0 and 1,000,000";

TEST(AgentSettings, HttpRules) {
  // An absent setting means no rules, whereas the JSON null in the first case below is refused.
  EXPECT_EQ(outcome(validate_http_rules(nullptr), show_rules), "ok: 0 rules");
  struct Case {
    std::string text;
    std::string_view expected;
  };
  // The ends of the ranges are inclusive: codes 100 and 599 and repeats 0 and 1000000 pass, while
  // 99, 600 and 1000001 fail. Two rules for 404 clash even though their repeats differ.
  const Case cases[] = {
      {"null", require},
      {"{}", require},
      {R"("rules")", require},
      {R"([{"action":"notification","status_code":404}])", require},
      {R"([{"action":"notification","status_code":404,"repeats":1,"extra":1}])", require},
      {R"([{"action":"block","status_code":404,"repeats":1}])", require},
      {R"([{"action":"notification","status_code":65536,"repeats":1}])", require},
      {R"([{"action":"notification","status_code":-1,"repeats":1}])", require},
      {R"([{"action":"notification","status_code":404.5,"repeats":1}])", require},
      {R"([["notification",404,1]])", require},
      {R"([{"action":"notification","status_code":700,"repeats":1}])", limits},
      {R"([{"action":"notification","status_code":99,"repeats":1}])", limits},
      {R"([{"action":"notification","status_code":600,"repeats":1}])", limits},
      {R"([{"action":"notification","status_code":404,"repeats":1000001}])", limits},
      {R"([{"action":"notification","status_code":404,"repeats":0},{"action":"notification","status_code":404,"repeats":1}])",
       limits},
      {R"([{"action":"notification","status_code":100,"repeats":0},{"action":"notification","status_code":599,"repeats":1000000}])",
       "ok: 2 rules"},
      {rules_of(100), "ok: 100 rules"},
      {rules_of(101), limits},
  };
  for (const auto& c : cases) {
    const Value v = json(c.text);
    EXPECT_EQ(outcome(validate_http_rules(&v), show_rules), c.expected) << c.text;
  }
}

TEST(AgentSettings, WritersAreCompactInKeyOrder) {
  // The keys are given in reverse to show that the writer uses its own fixed order and not that of
  // the input.
  const Value v = json(R"([{"repeats":2,"status_code":404,"action":"notification"}])");
  EXPECT_EQ(write_http_rules(*validate_http_rules(&v)), R"([{"action":"notification","status_code":404,"repeats":2}])");
  EXPECT_EQ(write_http_rules({}), "[]");
  // The defaults are a disabled cache and 512 MiB, which is 512 * 1048576 = 536870912 bytes.
  EXPECT_EQ(write_asset_cache(AssetCacheSettings{}), R"({"is_enabled":false,"maximum_size_bytes":536870912})");
}

TEST(AgentSettings, AssetCacheSizes) {
  auto show = [](const AssetCacheSettings& s) {
    return std::to_string(s.is_enabled) + " " + std::to_string(s.maximum_size_bytes);
  };
  constexpr std::string_view wrong = "Capture: asset_cache.maximum_size_bytes must be 128, 256, 512 or 1024 MiB";
  // The on or off flag passes through unchanged and has no effect on the size check.
  EXPECT_EQ(outcome(validate_asset_cache(536870912, true), show), "ok: 1 536870912");
  EXPECT_EQ(outcome(validate_asset_cache(536870912, false), show), "ok: 0 536870912");
  EXPECT_EQ(outcome(validate_asset_cache(134217728, false), show), "ok: 0 134217728");
  EXPECT_EQ(outcome(validate_asset_cache(1073741824, false), show), "ok: 0 1073741824");
  // The size must be one of the four listed, not just lie between them or be a power of two: one
  // byte under 512 MiB fails, as do 64 MiB and 2048 MiB. It is checked even while the cache is
  // disabled.
  for (std::uint64_t size : {0ull, 536870911ull, 2147483648ull, 67108864ull})
    EXPECT_EQ(outcome(validate_asset_cache(size, false), show), wrong) << size;
}

TEST(AgentSettings, TextChecks) {
  auto same = [](const std::string& s) { return s; };
  constexpr std::string_view alias_rule =
      "Capture: Proxy alias must start with a letter, not be a UUID, and contain only letters, numbers, hyphens, or "
      "underscores (maximum 64 characters)";
  struct Case {
    std::string got;
    std::string expected;
  };
  // Trimming covers Unicode spaces such as U+3000 and U+00A0 and comes before the length check, so
  // 128 letters between two spaces pass. Aliases that form a UUID are refused with or without
  // hyphens and in either case; changing the last digit to g makes one an ordinary alias. The
  // profile name limit counts characters, not bytes: 64 + 1 + 63 is 128 characters but 129 bytes
  // in UTF-8. The explicit length 5 keeps the NUL inside the string, and U+0085 is a control
  // character beyond ASCII.
  const Case cases[] = {
      {outcome(validate_proxy_alias("  home-1_a\u3000"), same), "ok: home-1_a"},
      {outcome(validate_proxy_alias(" \t "), same), "Capture: Proxy alias must not be empty"},
      {outcome(validate_proxy_alias("1home"), same), std::string(alias_rule)},
      {outcome(validate_proxy_alias(std::string(64, 'a')), same), "ok: " + std::string(64, 'a')},
      {outcome(validate_proxy_alias(std::string(65, 'a')), same), std::string(alias_rule)},
      {outcome(validate_proxy_alias("home proxy"), same), std::string(alias_rule)},
      {outcome(validate_proxy_alias("deadbeef-0000-4000-8000-00000000abcd"), same), std::string(alias_rule)},
      {outcome(validate_proxy_alias("DEADBEEF00004000800000000000ABCD"), same), std::string(alias_rule)},
      {outcome(validate_proxy_alias("deadbeef-0000-4000-8000-00000000abcg"), same),
       "ok: deadbeef-0000-4000-8000-00000000abcg"},
      {outcome(validate_browser_profile_name("  Work "), same), "ok: Work"},
      {outcome(validate_browser_profile_name("\u00a0"), same), "Capture: Browser profile name must not be empty"},
      {outcome(validate_profile_name(" " + std::string(128, 'x') + " "), same), "ok: " + std::string(128, 'x')},
      {outcome(validate_profile_name(std::string("Wo\0rk", 5)), same),
       "Capture: Profile name must contain 1 to 128 non-control characters"},
      {outcome(validate_profile_name(std::string(129, 'x')), same),
       "Capture: Profile name must contain 1 to 128 non-control characters"},
      {outcome(validate_profile_name(std::string(64, 'x') + "\u00e9" + std::string(63, 'y')), same),
       "ok: " + std::string(64, 'x') + "\u00e9" + std::string(63, 'y')},
      {outcome(validate_profile_name("Wo\u0085rk"), same),
       "Capture: Profile name must contain 1 to 128 non-control characters"},
      {outcome(validate_profile_name(""), same), "Capture: Profile name must contain 1 to 128 non-control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(AgentSettings, ImageBlockingModes) {
  auto show = [](ImageBlockingMode m) { return std::string(image_blocking_mode_name(m)); };
  // Outer white space and letter case are ignored, and the name is given back in lower case. A
  // hyphen is not taken for the underscore.
  EXPECT_EQ(outcome(parse_image_blocking_mode("  OVER_LIMIT\n"), show), "ok: over_limit");
  EXPECT_EQ(outcome(parse_image_blocking_mode("All"), show), "ok: all");
  EXPECT_EQ(outcome(parse_image_blocking_mode("over-limit"), show),
            "Capture: image_blocking_mode must be none, all, or over_limit");
}

std::string show_optional(const std::optional<std::string>& s) { return s ? *s : "none"; }

// Each value goes through both parsers, so one row shows where they agree (absent and null mean
// none) and where they differ.
TEST(AgentSettings, ViewportPresetsAndStartingUrls) {
  struct Case {
    std::optional<std::string> value;  // JSON text; nullopt for an absent key
    std::string viewport;
    std::string url;
  };
  constexpr auto unknown = "Capture: Unknown session viewport preset";
  constexpr auto web_only = "Capture: Starting URL must be an HTTP or HTTPS address";
  const Case cases[] = {
      {std::nullopt, "ok: none", "ok: none"},
      {"null", "ok: none", "ok: none"},
      {R"("wideLaptop")", "ok: wideLaptop", "Capture: Invalid starting URL"},
      {R"("WideLaptop")", unknown, "Capture: Invalid starting URL"},
      {R"(" desktop")", unknown, "Capture: Invalid starting URL"},
      {"3", unknown, "Capture: starting_url must be a string or null"},
      {R"({"preset":"desktop"})", unknown, "Capture: starting_url must be a string or null"},
      {R"("  https://example.com/a b  ")", unknown, web_only},
      {R"("  https://example.com/a?q=1\t")", unknown, "ok: https://example.com/a?q=1"},
      {R"("HTTP://Example.com")", unknown, "ok: HTTP://Example.com"},
      {R"("   ")", unknown, "ok: none"},
      {R"("ftp://example.com/file")", unknown, web_only},
      {R"("mailto:someone@example.com")", unknown, web_only},
      {R"("http://")", unknown, "Capture: Invalid starting URL"},
      {R"("not a url")", unknown, "Capture: Invalid starting URL"},
      {"\"https://example.com/" + std::string(2030, 'a') + "\"", unknown, web_only},
  };
  for (const auto& c : cases) {
    std::optional<Value> v;
    if (c.value) v = json(*c.value);
    // An empty optional becomes a null pointer, the form in which the parsers receive an absent
    // key.
    const Value* p = v ? &*v : nullptr;
    EXPECT_EQ(outcome(parse_viewport_preset(p), show_optional), c.viewport) << c.value.value_or("absent");
    EXPECT_EQ(outcome(parse_starting_url(p), show_optional), c.url) << c.value.value_or("absent");
  }
}

TEST(AgentSettings, DefaultModels) {
  auto show = [](const std::optional<Value>& v) { return v ? kit::json::to_compact(*v) : std::string("none"); };
  constexpr auto bad_id = "Capture: default_model.model_id must be a nonempty model identifier";
  constexpr auto bad_choice = "Capture: Invalid default model effort or speed";
  struct Case {
    std::string text;
    std::string expected;
  };
  // An absent effort or speed gets medium or standard, but an explicit null is refused. The model
  // id keeps its outer spaces, yet one of spaces alone counts as empty; a control character or 513
  // characters also fail. Unsupported fields are reported in sorted order, so zeta and alpha come
  // back as alpha, zeta. Efforts are case-sensitive.
  const Case cases[] = {
      {"null", "ok: none"},
      {R"({"model_id":" gpt "})", R"(ok: {"model_id":" gpt ","effort":"medium","speed":"standard"})"},
      {R"({"speed":"flex","model_id":"m","effort":"xhigh"})",
       R"(ok: {"model_id":"m","effort":"xhigh","speed":"flex"})"},
      {R"([])", "Capture: default_model must be an object or null"},
      {R"("m")", "Capture: default_model must be an object or null"},
      {R"({"model_id":"m","zeta":1,"alpha":2})",
       "Capture: Default model request contains unsupported field(s): alpha, zeta"},
      {R"({"model_id":"   "})", bad_id},
      {R"({"model_id":7})", bad_id},
      {R"({})", bad_id},
      {R"({"model_id":"a\u0007b"})", bad_id},
      {"{\"model_id\":\"" + std::string(513, 'm') + "\"}", bad_id},
      {R"({"model_id":"m","effort":"Medium"})", bad_choice},
      {R"({"model_id":"m","effort":null})", bad_choice},
      {R"({"model_id":"m","effort":"none"})", bad_choice},
      {R"({"model_id":"m","speed":"fast"})", bad_choice},
  };
  for (const auto& c : cases) {
    const Value v = json(c.text);
    EXPECT_EQ(outcome(parse_default_model(&v), show), c.expected) << c.text;
  }
  // A null pointer, for an absent key, gives the same answer as the JSON null in the table.
  EXPECT_EQ(outcome(parse_default_model(nullptr), show), "ok: none");
}

}  // namespace
}  // namespace ilvo::models::agent
