#include "ilvo/models/agent/settings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>

#include "ilvo/models/json_fields.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "kit/url/url.h"
#include "text_rules.h"

namespace ilvo::models::agent {

namespace {

using kit::json::Value;

constexpr std::string_view rules_shape_message =
    "HTTP rules require status_code and repeats integers and action notification";
constexpr std::string_view rules_limits_message =
    "Use up to 100 unique HTTP codes (100...599) with repeats between 0 and 1,000,000";
constexpr std::string_view alias_message =
    "Proxy alias must start with a letter, not be a UUID, and contain only letters, numbers, hyphens, or underscores "
    "(maximum 64 characters)";

std::unexpected<Error> fail(std::string_view message) { return std::unexpected(Error::message(std::string(message))); }

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 32 hexadecimal digits, or the hyphenated 8-4-4-4-12 form.
bool reads_as_uuid(std::string_view s) {
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

const Value* present(const Value* value) { return value && !value->is_null() ? value : nullptr; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 6> viewport_presets{"desktop", "laptop", "wideLaptop",
                                                           "tablet",  "mobile", "fitWindow"};
constexpr std::array<std::string_view, 5> default_model_efforts{"minimal", "low", "medium", "high", "xhigh"};
constexpr std::array<std::string_view, 3> default_model_speeds{"standard", "priority", "flex"};

}  // namespace

std::string_view image_blocking_mode_name(ImageBlockingMode mode) {
  switch (mode) {
    case ImageBlockingMode::none:
      return "none";
    case ImageBlockingMode::all:
      return "all";
    case ImageBlockingMode::over_limit:
      return "over_limit";
  }
  return "none";
}

Result<std::vector<HttpRule>> validate_http_rules(const Value* value) {
  if (!value) return std::vector<HttpRule>{};
  auto rules = kit::json::from_value<std::vector<HttpRule>>(*value);
  if (!value->is_array() || !rules) return fail(rules_shape_message);
  if (rules->size() > 100) return fail(rules_limits_message);
  std::set<std::uint16_t> seen;
  for (const auto& rule : *rules) {
    if (rule.status_code < 100 || rule.status_code > 599 || rule.repeats > 1'000'000 ||
        !seen.insert(rule.status_code).second)
      return fail(rules_limits_message);
  }
  return std::move(*rules);
}

std::string write_http_rules(const std::vector<HttpRule>& rules) { return kit::json::to_text(rules); }

std::string write_asset_cache(const AssetCacheSettings& settings) { return kit::json::to_text(settings); }

Result<AssetCacheSettings> validate_asset_cache(std::uint64_t maximum_size_bytes, bool is_enabled) {
  const bool allowed = std::has_single_bit(maximum_size_bytes) && std::countr_zero(maximum_size_bytes) >= 27 &&
                       std::countr_zero(maximum_size_bytes) <= 30;
  if (!allowed) return fail("asset_cache.maximum_size_bytes must be 128, 256, 512 or 1024 MiB");
  return AssetCacheSettings{is_enabled, maximum_size_bytes};
}

Result<std::string> validate_proxy_alias(std::string_view text) {
  const auto alias = kit::text::trim(text);
  if (alias.empty()) return fail("Proxy alias must not be empty");
  const bool characters_ok = std::all_of(alias.begin(), alias.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_';
  });
  if (alias.size() > 64 || !is_ascii_letter(alias.front()) || !characters_ok || reads_as_uuid(alias))
    return fail(alias_message);
  return std::string(alias);
}

Result<std::optional<std::string>> parse_viewport_preset(const Value* value) {
  if (!present(value)) return std::optional<std::string>();
  if (!value->is_string() || !one_of(viewport_presets, value->as_string()))
    return fail("Unknown session viewport preset");
  return std::optional<std::string>(value->as_string());
}

Result<ImageBlockingMode> parse_image_blocking_mode(std::string_view text) {
  const auto mode = kit::text::to_ascii_lower(kit::text::trim(text));
  if (mode == "none") return ImageBlockingMode::none;
  if (mode == "all") return ImageBlockingMode::all;
  if (mode == "over_limit") return ImageBlockingMode::over_limit;
  return fail("image_blocking_mode must be none, all, or over_limit");
}

Result<std::optional<std::string>> parse_starting_url(const Value* value) {
  if (!present(value)) return std::optional<std::string>();
  if (!value->is_string()) return fail("starting_url must be a string or null");
  const auto text = kit::text::trim(value->as_string());
  if (text.empty()) return std::optional<std::string>();
  auto url = kit::url::parse(text);
  if (!url) return fail("Invalid starting URL");
  const bool web = url->scheme() == "http" || url->scheme() == "https";
  if (text.size() > 2048 || has_white_space(text) || !web || !url->host() || url->host()->text.empty())
    return fail("Starting URL must be an HTTP or HTTPS address");
  return std::optional<std::string>(std::string(text));
}

Result<std::optional<Value>> parse_default_model(const Value* value) {
  if (!present(value)) return std::optional<Value>();
  if (!value->is_object()) return fail("default_model must be an object or null");
  const auto& object = value->as_object();
  static constexpr std::array<std::string_view, 3> keys{"model_id", "effort", "speed"};
  if (auto r = reject_unsupported_fields(object, keys, "Default model"); !r) return std::unexpected(r.error());
  const Value* model_id = object.find("model_id");
  if (!model_id || !model_id->is_string() || model_id->as_string().size() > 512 || is_blank(model_id->as_string()) ||
      has_control_character(model_id->as_string()))
    return fail("default_model.model_id must be a nonempty model identifier");
  const Value* effort = object.find("effort");
  const Value* speed = object.find("speed");
  const bool effort_ok = !effort || (effort->is_string() && one_of(default_model_efforts, effort->as_string()));
  const bool speed_ok = !speed || (speed->is_string() && one_of(default_model_speeds, speed->as_string()));
  if (!effort_ok || !speed_ok) return fail("Invalid default model effort or speed");
  kit::json::Object out{{"model_id", *model_id},
                        {"effort", effort ? *effort : Value("medium")},
                        {"speed", speed ? *speed : Value("standard")}};
  return std::optional<Value>(Value(std::move(out)));
}

Result<std::string> validate_browser_profile_name(std::string_view text) {
  const auto name = kit::text::trim(text);
  if (name.empty()) return fail("Browser profile name must not be empty");
  return std::string(name);
}

Result<std::string> validate_profile_name(std::string_view text) {
  const auto name = kit::text::trim(text);
  const auto chars = kit::text::char_count(name);
  if (chars < 1 || chars > 128 || has_control_character(name))
    return fail("Profile name must contain 1 to 128 non-control characters");
  return std::string(name);
}

}  // namespace ilvo::models::agent
