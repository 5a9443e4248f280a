/*
 * Converts between flat per-provider options and a variant holding exactly one active mode, and
 * checks the values that go into it. The accessors take a variant apart into options with an
 * enabled flag, and choose_provider_options puts Oxylabs and Bright Data options back together as
 * a mode. Each mode also carries the targeting of those two providers when they are inactive, so
 * switching provider does not discard it. Endpoint checks are separate because they need the
 * upstream host and port, which the variant does not hold.
 */
#include "ilvo/models/proxy/provider_options.h"

#include <arpa/inet.h>

#include "ilvo/models/build_inputs.h"
#include "kit/text/unicode.h"
#include "kit/util/overloaded.h"

namespace ilvo::models::proxy {
namespace {

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::message(std::move(message))); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  // Lower-case ASCII letters lie 32 above their capitals, so 'd' (100) becomes 'D' (68). Other
  // bytes stay unchanged, whatever the locale.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Trimmed of Unicode white space and lower-cased (ASCII); empty means none.
std::optional<std::string> trimmed_lower(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string out = kit::text::to_ascii_lower(kit::text::trim(*value));
  if (out.empty()) return std::nullopt;
  return out;
}

// True for an empty string. The callers here pass values from trimmed_lower, which never yields an
// empty one.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_ip_literal(std::string_view host) {
  const std::string h(host);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, h.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, h.c_str(), buffer) == 1;
}

}  // namespace

// Reports enabled only for the Oxylabs mode. From the other modes it returns the remembered
// targeting with the flag off, which callers can edit and pass back to choose_provider_options.
OxylabsOptions oxylabs_options(const ProxyProviderOptions& options) {
  return std::visit(kit::Overloaded{
                        [](const WebshareMode& m) {
                          return OxylabsOptions{false, m.inactive_oxylabs};
                        },
                        [](const StandardMode& m) {
                          return OxylabsOptions{false, m.oxylabs};
                        },
                        [](const OxylabsMode& m) {
                          return OxylabsOptions{true, m.targeting};
                        },
                        [](const BrightDataMode& m) {
                          return OxylabsOptions{false, m.inactive_oxylabs};
                        },
                    },
                    options);
}

// Mirrors oxylabs_options: the flag is on only in Bright Data mode, and the targeting is returned
// in each mode.
BrightDataOptions bright_data_options(const ProxyProviderOptions& options) {
  return std::visit(kit::Overloaded{
                        [](const WebshareMode& m) { return BrightDataOptions::of(false, m.inactive_bright_data); },
                        [](const StandardMode& m) { return BrightDataOptions::of(false, m.bright_data); },
                        [](const OxylabsMode& m) { return BrightDataOptions::of(false, m.inactive_bright_data); },
                        [](const BrightDataMode& m) { return BrightDataOptions::of(true, m.targeting); },
                    },
                    options);
}

// Unlike the other two accessors there is no inactive form: outside Webshare mode the settings are
// not kept, so the result is none.
std::optional<WebshareOptions> webshare_options(const ProxyProviderOptions& options) {
  if (const auto* m = std::get_if<WebshareMode>(&options)) return m->targeting;
  return std::nullopt;
}

// Gives the country in capitals, as in "de" to "DE", or none when the settings do not fix one.
std::optional<std::string> exit_country_code(const ProxyProviderOptions& options) {
  return std::visit(kit::Overloaded{
                        [](const WebshareMode& m) -> std::optional<std::string> {
                          if (m.targeting.product == WebshareProduct::proxy_server || !m.targeting.country)
                            return std::nullopt;
                          return ascii_upper(*m.targeting.country);
                        },
                        [](const StandardMode&) -> std::optional<std::string> { return std::nullopt; },
                        [](const OxylabsMode& m) -> std::optional<std::string> {
                          const auto& param = m.targeting.location_parameter;
                          if (!param) return std::nullopt;
                          // State values take the form "us_california", so the country follows
                          // from the parameter alone and the value is not read.
                          if (*param == "st") return std::string("US");
                          if ((*param == "country" || *param == "cc") && m.targeting.location_value)
                            return ascii_upper(*m.targeting.location_value);
                          return std::nullopt;
                        },
                        [](const BrightDataMode& m) -> std::optional<std::string> {
                          if (!m.targeting.country) return std::nullopt;
                          return ascii_upper(*m.targeting.country);
                        },
                    },
                    options);
}

// False in the other modes, even when their inactive Oxylabs targeting has MASQUE switched on.
bool oxylabs_masque_enabled(const ProxyProviderOptions& options) {
  const auto* m = std::get_if<OxylabsMode>(&options);
  return m && m->targeting.masque_enabled;
}

std::expected<ProxyProviderOptions, kit::json::Error> parse_provider_options(std::string_view text) {
  return kit::json::from_text<ProxyProviderOptions>(text);
}

std::string write_provider_options(const ProxyProviderOptions& options) { return kit::json::to_text(options); }

std::expected<BrightDataOptions, kit::json::Error> parse_bright_data_options(std::string_view text) {
  return kit::json::from_text<BrightDataOptions>(text);
}

kit::json::Value webshare_options_to_json_value(const WebshareOptions& options) { return kit::json::to_value(options); }

kit::json::Value bright_data_options_to_json_value(const BrightDataOptions& options) {
  return kit::json::to_value(options);
}

Result<WebshareOptions> validate_webshare_options(const WebshareOptions& options) {
  WebshareOptions out = options;
  // The country is tested before trimming, so even a blank one is refused for this product.
  if (options.product == WebshareProduct::proxy_server) {
    if (options.country) return fail("Webshare Proxy Server does not accept country routing settings");
    return out;
  }
  // Stores the cleaned form: " US " becomes "us", a blank country becomes none, and "usa" is
  // refused for its length.
  out.country = trimmed_lower(options.country);
  if (out.country && (out.country->size() != 2 || !all_of(*out.country, is_ascii_letter)))
    return fail("Webshare country must be a two-letter country code");
  return out;
}

Result<BrightDataOptions> normalize_bright_data_options(const BrightDataOptions& options) {
  BrightDataOptions out = options;
  // Each rule ties a member to its name in error messages and to a check. The loop handles all
  // rules alike, so a further text field of this kind needs only another row.
  struct Rule {
    std::optional<std::string> BrightDataOptions::*member;
    std::string_view key;
    bool (*valid)(std::string_view);
  };
  static constexpr Rule rules[] = {
      {&BrightDataOptions::country, "country",
       [](std::string_view v) { return v.size() == 2 && all_of(v, is_ascii_letter); }},
      {&BrightDataOptions::state, "state",
       [](std::string_view v) { return all_of(v, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); }); }},
      {&BrightDataOptions::city, "city",
       [](std::string_view v) { return all_of(v, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); }); }},
      {&BrightDataOptions::asn, "asn", [](std::string_view v) { return all_of(v, is_ascii_digit); }},
  };
  for (const auto& rule : rules) {
    // Reads from the input and writes to the copy. The check sees trimmed, lower-case text: an asn
    // of " 123 " becomes "123", while "AS123" fails on its letters, and a city must be written
    // "newyork", without a space. Blank values become none and skip the check.
    auto value = trimmed_lower(options.*rule.member);
    if (value && !rule.valid(*value)) return fail("Invalid Bright Data " + std::string(rule.key));
    out.*rule.member = std::move(value);
  }
  // Has to come after the loop, because a country of only white space becomes absent there.
  if ((out.state || out.city) && !out.country) return fail("Bright Data state and city require a country");
  return out;
}

// Checks the ISP settings, then picks the mode from the two enabled flags. It never returns the
// Webshare mode; a caller that wants it builds it from the standard result.
Result<ProxyProviderOptions> choose_provider_options(const OxylabsOptions& oxylabs,
                                                     const BrightDataOptions& bright_data) {
  const OxylabsTargeting& t = oxylabs.targeting;
  // ISP addresses can be used only when Oxylabs is on and neither MASQUE nor any location part is
  // set.
  const bool plain_isp = oxylabs.enabled && !t.masque_enabled && !t.location_parameter && !t.location_value;
  // A page limit other than zero asks for rotation, which needs two or more IPs: a limit of 10
  // with a count of 1 is refused. With a limit of 0, a count of 1 is accepted if the plain ISP
  // conditions hold.
  if (t.isp_page_limit != 0) {
    if (!oxylabs.enabled || t.isp_ip_count < 2)
      return fail("Automatic ISP rotation requires at least two available IPs");
    if (!plain_isp) return fail("Oxylabs ISP IPs require Oxylabs without MASQUE or location targeting");
  } else if (t.isp_ip_count != 0 && !plain_isp) {
    return fail("Oxylabs ISP IPs require Oxylabs without MASQUE or location targeting");
  }
  if (oxylabs.enabled && bright_data.enabled) return fail("Choose either Bright Data or Oxylabs");
  // The provider that is off still hands over its targeting, stored as the inactive part of the
  // chosen mode.
  if (oxylabs.enabled) return ProxyProviderOptions(OxylabsMode{t, bright_data.targeting()});
  if (bright_data.enabled) return ProxyProviderOptions(BrightDataMode{bright_data.targeting(), t});
  return ProxyProviderOptions(StandardMode{t, bright_data.targeting()});
}

// Uses the gateway host from the build inputs; the overload below takes the host as an argument
// and does the work.
Result<void> check_upstream_endpoint(const ProxyProviderOptions& options, std::string_view upstream_host,
                                     std::uint16_t upstream_port) {
  return check_upstream_endpoint(options, upstream_host, upstream_port, build_inputs::webshare_gateway_host());
}

Result<void> check_upstream_endpoint(const ProxyProviderOptions& options, std::string_view upstream_host,
                                     std::uint16_t upstream_port, std::string_view webshare_gateway_host) {
  if (const auto* m = std::get_if<WebshareMode>(&options)) {
    const bool gateway = kit::text::ascii_iequal(upstream_host, webshare_gateway_host);
    const bool fixed_port = upstream_port == 80 || upstream_port == 1080 || upstream_port == 3128;
    // The gateway accepts the fixed ports for each product, but the upper range differs: port
    // 20000 passes for proxy_server and fails for the others. Only proxy_server may also name an
    // IP address directly, with any port except 0.
    const bool accepted = m->targeting.product == WebshareProduct::proxy_server
                              ? (gateway && (fixed_port || (upstream_port >= 9999 && upstream_port <= 29999))) ||
                                    (is_ip_literal(upstream_host) && upstream_port != 0)
                              : gateway && (fixed_port || (upstream_port >= 9999 && upstream_port <= 19999));
    if (!accepted) return fail("Unsupported Webshare proxy endpoint");
    return {};
  }
  if (const auto* m = std::get_if<OxylabsMode>(&options)) {
    // The IPs occupy consecutive ports from the upstream port on, so the last is port + count - 1.
    // Port 65000 with 536 IPs ends at 65535 and passes; 537 would reach 65536 and fails. The sum
    // is taken in 32 bits, so it cannot wrap round. A count of 0 skips the check.
    const std::uint32_t count = m->targeting.isp_ip_count;
    if (count > 0 && (upstream_port < 1 || std::uint32_t{upstream_port} + count - 1 > 65535))
      return fail("Oxylabs ISP requires a port range within 1...65535");
  }
  // Standard and Bright Data modes put no limit on the endpoint here.
  return {};
}

}  // namespace ilvo::models::proxy
