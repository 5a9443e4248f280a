// The checks and JSON forms of the settings that profiles and proxies keep in
// the agent database. Each check takes a stored value and returns it checked
// (and, where said, normalised) or fails with a Capture error carrying a
// fixed message. All are pure.
//
// An "optional JSON value" argument is a pointer: null for an absent key or
// column. JSON null counts as absent everywhere except `validate_http_rules`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "kit/json/record.h"
#include "kit/json/value.h"

namespace ilvo::models::agent {

enum class HttpRuleAction { notification };

// One HTTP status rule: exactly these three keys.
struct HttpRule {
  HttpRuleAction action = HttpRuleAction::notification;
  std::uint16_t status_code = 0;
  std::uint32_t repeats = 0;
  friend bool operator==(const HttpRule&, const HttpRule&) = default;
};

inline constexpr std::uint64_t default_asset_cache_bytes = 536870912;

// A profile's asset cache: exactly these two keys.
struct AssetCacheSettings {
  bool is_enabled = false;
  std::uint64_t maximum_size_bytes = default_asset_cache_bytes;
  friend bool operator==(const AssetCacheSettings&, const AssetCacheSettings&) = default;
};

enum class ImageBlockingMode { none = 0, all = 1, over_limit = 2 };
// "none", "all" or "over_limit".
std::string_view image_blocking_mode_name(ImageBlockingMode mode);

// Absent gives no rules; otherwise an array of at most 100 rules with codes
// 100..599, repeats up to 1,000,000 and no code twice.
Result<std::vector<HttpRule>> validate_http_rules(const kit::json::Value* value);
// Compact JSON: [{"action":"notification","status_code":404,"repeats":1}].
std::string write_http_rules(const std::vector<HttpRule>& rules);
// Compact JSON: {"is_enabled":false,"maximum_size_bytes":536870912}.
std::string write_asset_cache(const AssetCacheSettings& settings);

// The size must be 128, 256, 512 or 1024 MiB; the flag is taken as it is.
Result<AssetCacheSettings> validate_asset_cache(std::uint64_t maximum_size_bytes, bool is_enabled);
// The trimmed alias: up to 64 bytes of ASCII letters, digits, '-' and '_',
// starting with a letter, and not a UUID.
Result<std::string> validate_proxy_alias(std::string_view text);
// One of desktop, laptop, wideLaptop, tablet, mobile, fitWindow (exact).
Result<std::optional<std::string>> parse_viewport_preset(const kit::json::Value* value);
// Trimmed and ASCII lower-cased first.
Result<ImageBlockingMode> parse_image_blocking_mode(std::string_view text);
// An absolute http or https URL with a host, no white space, at most 2048
// bytes; returned trimmed, as written. A blank string gives none.
Result<std::optional<std::string>> parse_starting_url(const kit::json::Value* value);
// {model_id, effort, speed} with effort defaulting to "medium" and speed to
// "standard"; `model_id` is kept exactly as stored.
Result<std::optional<kit::json::Value>> parse_default_model(const kit::json::Value* value);
// The trimmed name; it must not be empty.
Result<std::string> validate_browser_profile_name(std::string_view text);
// The trimmed name: 1 to 128 characters, no control character.
Result<std::string> validate_profile_name(std::string_view text);

}  // namespace ilvo::models::agent

template <>
inline constexpr auto kit::json::enumeration<ilvo::models::agent::HttpRuleAction> =
    kit::json::Enum<ilvo::models::agent::HttpRuleAction, 1>{
        "HttpRuleAction", {{{"notification", ilvo::models::agent::HttpRuleAction::notification}}}};

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::HttpRule> = [] {
  using namespace kit::json;
  using ilvo::models::agent::HttpRule;
  return Record{"HttpRule",
                deny_unknown,
                object_only,
                field("action", &HttpRule::action),
                field("status_code", &HttpRule::status_code),
                field("repeats", &HttpRule::repeats)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::AssetCacheSettings> = [] {
  using namespace kit::json;
  using ilvo::models::agent::AssetCacheSettings;
  return Record{"AssetCacheSettings", deny_unknown, object_only, field("is_enabled", &AssetCacheSettings::is_enabled),
                field("maximum_size_bytes", &AssetCacheSettings::maximum_size_bytes)};
}();
