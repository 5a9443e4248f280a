// The provider configuration of a stored proxy (`proxies.provider_json`): which
// proxy provider service the proxy belongs to (none, Webshare, Bright Data or
// Oxylabs) with that provider's targeting. The Oxylabs and Bright Data
// targetings are kept while another provider (or none) is active, so that
// switching back restores them.
//
// Reading is strict (unknown or repeated keys fail at every level, counts fit
// their width) and keeps values as read; the content rules live in the
// functions below and apply where configurations are built or re-checked.
// Writing is compact with every key, absent strings as null, in a fixed order.
// Schema upgrades address the stored text through `$.mode`,
// `$.targeting.product` and `$.targeting.country`, so those paths are part of
// the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ilvo/models/error.h"
#include "kit/json/json.h"

namespace ilvo::models::proxy {

enum class WebshareProduct : std::uint8_t { proxy_server, static_residential, rotating_residential };

struct WebshareOptions {
  WebshareProduct product = WebshareProduct::proxy_server;
  std::optional<std::string> country;  // residential routing, two letters in lower case once checked
  friend bool operator==(const WebshareOptions&, const WebshareOptions&) = default;
};

struct OxylabsTargeting {
  bool masque_enabled = false;
  std::uint16_t isp_ip_count = 0;                 // ISP addresses behind the proxy; 0: none
  std::uint32_t isp_page_limit = 0;               // non-zero: rotate between the ISP addresses
  std::optional<std::string> location_parameter;  // "cc", "country" or "st"
  std::optional<std::string> location_value;      // "de", "us_california", ...
  friend bool operator==(const OxylabsTargeting&, const OxylabsTargeting&) = default;
};

struct BrightDataTargeting {
  std::optional<std::string> country;
  std::optional<std::string> state;
  std::optional<std::string> city;
  std::optional<std::string> asn;
  friend bool operator==(const BrightDataTargeting&, const BrightDataTargeting&) = default;
};

// The Bright Data targeting with its switch; the form of the legacy column
// `bright_data_json`.
struct BrightDataOptions {
  bool enabled = false;
  std::optional<std::string> country;
  std::optional<std::string> state;
  std::optional<std::string> city;
  std::optional<std::string> asn;

  static BrightDataOptions of(bool enabled, const BrightDataTargeting& t) {
    return {enabled, t.country, t.state, t.city, t.asn};
  }
  BrightDataTargeting targeting() const { return {country, state, city, asn}; }
  friend bool operator==(const BrightDataOptions&, const BrightDataOptions&) = default;
};

// The Oxylabs targeting with its switch (no JSON form).
struct OxylabsOptions {
  bool enabled = false;
  OxylabsTargeting targeting;
  friend bool operator==(const OxylabsOptions&, const OxylabsOptions&) = default;
};

struct WebshareMode {
  WebshareOptions targeting;
  OxylabsTargeting inactive_oxylabs;
  BrightDataTargeting inactive_bright_data;
  friend bool operator==(const WebshareMode&, const WebshareMode&) = default;
};
struct StandardMode {
  OxylabsTargeting oxylabs;
  BrightDataTargeting bright_data;
  friend bool operator==(const StandardMode&, const StandardMode&) = default;
};
struct OxylabsMode {
  OxylabsTargeting targeting;
  BrightDataTargeting inactive_bright_data;
  friend bool operator==(const OxylabsMode&, const OxylabsMode&) = default;
};
struct BrightDataMode {
  BrightDataTargeting targeting;
  OxylabsTargeting inactive_oxylabs;
  friend bool operator==(const BrightDataMode&, const BrightDataMode&) = default;
};

// Tagged by `mode`: "webshare", "standard", "oxylabs", "bright_data".
using ProxyProviderOptions = std::variant<WebshareMode, StandardMode, OxylabsMode, BrightDataMode>;

// The Oxylabs targeting wherever it is kept; enabled in oxylabs mode.
OxylabsOptions oxylabs_options(const ProxyProviderOptions& options);
// The Bright Data targeting wherever it is kept; enabled in bright_data mode.
BrightDataOptions bright_data_options(const ProxyProviderOptions& options);
// The Webshare options in webshare mode.
std::optional<WebshareOptions> webshare_options(const ProxyProviderOptions& options);
// The targeted exit country in upper case, when the configuration names one.
std::optional<std::string> exit_country_code(const ProxyProviderOptions& options);
// Oxylabs mode reached through Oxylabs MASQUE.
bool oxylabs_masque_enabled(const ProxyProviderOptions& options);

// Reads `provider_json` text; the error is the JSON reader's.
std::expected<ProxyProviderOptions, kit::json::Error> parse_provider_options(std::string_view text);
std::string write_provider_options(const ProxyProviderOptions& options);

// Reads a `BrightDataOptions` object (legacy `bright_data_json`) by the same rules.
std::expected<BrightDataOptions, kit::json::Error> parse_bright_data_options(std::string_view text);

kit::json::Value webshare_options_to_json_value(const WebshareOptions& options);
kit::json::Value bright_data_options_to_json_value(const BrightDataOptions& options);

// The Webshare rules: no country for a proxy server; a residential country
// trimmed, lower-cased and exactly two letters (empty: none).
Result<WebshareOptions> validate_webshare_options(const WebshareOptions& options);
// The Bright Data rules: values trimmed and lower-cased (empty: none), then
// checked field by field; a state or city needs a country.
Result<BrightDataOptions> normalize_bright_data_options(const BrightDataOptions& options);
// The mode chosen by the two switches, after the Oxylabs ISP rules. Never webshare.
Result<ProxyProviderOptions> choose_provider_options(const OxylabsOptions& oxylabs,
                                                     const BrightDataOptions& bright_data);

// Whether a proxy's upstream endpoint fits its provider: the Webshare gateway
// ports, and the Oxylabs ISP port range.
Result<void> check_upstream_endpoint(const ProxyProviderOptions& options, std::string_view upstream_host,
                                     std::uint16_t upstream_port);
// The same against a given gateway host name (tests use stand-ins).
Result<void> check_upstream_endpoint(const ProxyProviderOptions& options, std::string_view upstream_host,
                                     std::uint16_t upstream_port, std::string_view webshare_gateway_host);

}  // namespace ilvo::models::proxy

template <>
inline constexpr auto kit::json::enumeration<ilvo::models::proxy::WebshareProduct> =
    kit::json::Enum<ilvo::models::proxy::WebshareProduct, 3>{
        "WebshareProduct",
        {{{"proxy_server", ilvo::models::proxy::WebshareProduct::proxy_server},
          {"static_residential", ilvo::models::proxy::WebshareProduct::static_residential},
          {"rotating_residential", ilvo::models::proxy::WebshareProduct::rotating_residential}}}};

template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::WebshareOptions> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::WebshareOptions;
  return Record{"WebshareOptions", deny_unknown, field("product", &WebshareOptions::product),
                field("country", &WebshareOptions::country)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::OxylabsTargeting> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::OxylabsTargeting;
  return Record{"OxylabsTargeting",
                deny_unknown,
                defaulted("masque_enabled", &OxylabsTargeting::masque_enabled),
                defaulted("isp_ip_count", &OxylabsTargeting::isp_ip_count),
                defaulted("isp_page_limit", &OxylabsTargeting::isp_page_limit),
                field("location_parameter", &OxylabsTargeting::location_parameter),
                field("location_value", &OxylabsTargeting::location_value)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::BrightDataTargeting> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::BrightDataTargeting;
  return Record{"BrightDataTargeting",
                deny_unknown,
                field("country", &BrightDataTargeting::country),
                field("state", &BrightDataTargeting::state),
                field("city", &BrightDataTargeting::city),
                field("asn", &BrightDataTargeting::asn)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::WebshareMode> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::WebshareMode;
  return Record{"Webshare", deny_unknown, field("targeting", &WebshareMode::targeting),
                defaulted("inactive_oxylabs", &WebshareMode::inactive_oxylabs),
                defaulted("inactive_bright_data", &WebshareMode::inactive_bright_data)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::StandardMode> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::StandardMode;
  return Record{"Standard", deny_unknown, defaulted("oxylabs", &StandardMode::oxylabs),
                defaulted("bright_data", &StandardMode::bright_data)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::OxylabsMode> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::OxylabsMode;
  return Record{"Oxylabs", deny_unknown, defaulted("targeting", &OxylabsMode::targeting),
                defaulted("inactive_bright_data", &OxylabsMode::inactive_bright_data)};
}();
template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::BrightDataMode> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::BrightDataMode;
  return Record{"BrightData", deny_unknown, defaulted("targeting", &BrightDataMode::targeting),
                defaulted("inactive_oxylabs", &BrightDataMode::inactive_oxylabs)};
}();

template <>
inline constexpr auto kit::json::tagged<ilvo::models::proxy::ProxyProviderOptions> =
    kit::json::Tagged<4>{"ProxyProviderOptions", "mode", {"webshare", "standard", "oxylabs", "bright_data"}};

template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::BrightDataOptions> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::BrightDataOptions;
  return Record{"BrightDataOptions",
                deny_unknown,
                defaulted("enabled", &BrightDataOptions::enabled),
                field("country", &BrightDataOptions::country),
                field("state", &BrightDataOptions::state),
                field("city", &BrightDataOptions::city),
                field("asn", &BrightDataOptions::asn)};
}();
