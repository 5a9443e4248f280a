/*
 * Turns the older flat proxy settings into the provider variant, in two ways. One converts a
 * stored row and returns JSON text for it; the other applies a JSON object of flat fields on top
 * of optional existing options. Both gather Oxylabs and Bright Data settings separately and let
 * choose_provider_options pick the mode, so the rules on combining the two live there. Webshare is
 * added last, and only to a result in which neither of the others is enabled.
 */
#include "ilvo/models/proxy/legacy.h"

#include <limits>

#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::models::proxy {
namespace {

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::message(std::move(message))); }

// A string value trimmed (optionally lower-cased); empty or not a string: none.
std::optional<std::string> location_text(const kit::json::Value& v, bool lower) {
  // A value of another type, such as null, counts as none instead of an error, so sending null
  // clears the location part.
  const std::string* s = v.if_string();
  if (!s) return std::nullopt;
  std::string out(kit::text::trim(*s));
  if (lower) out = kit::text::to_ascii_lower(out);
  if (out.empty()) return std::nullopt;
  return out;
}

// A non-negative JSON integer no greater than `max`.
std::optional<std::uint64_t> bounded_integer(const kit::json::Value& v, std::uint64_t max) {
  const kit::json::Number* n = v.if_number();
  if (!n || !n->is_u64() || n->u64() > max) return std::nullopt;
  return n->u64();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts both parts or neither. The parameter is compared exactly, so it must already be
// lower-case, as location_text makes it.
Result<void> check_location(const std::optional<std::string>& parameter, const std::optional<std::string>& value) {
  if (parameter.has_value() != value.has_value()) return fail("Oxylabs location requires both a parameter and value");
  if (!parameter) return {};
  if (*parameter == "country" || *parameter == "cc") {
    if (value->size() != 2 || !is_ascii_letter((*value)[0]) || !is_ascii_letter((*value)[1]))
      return fail("Oxylabs country location value must be a two-letter country code");
    return {};
  }
  if (*parameter == "st") {
    // Lower-casing serves the check only; the value is stored as typed. "US_California" passes,
    // while "us_new york" fails on the space.
    const std::string lower = kit::text::to_ascii_lower(*value);
    bool ok = lower.starts_with("us_");
    for (char c : lower) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) return fail("Oxylabs state location value must use a value like us_california");
    return {};
  }
  return fail("Oxylabs location parameter must be cc, country, or st");
}

}  // namespace

Result<ConvertedProxyRow> convert_legacy_proxy_row(const LegacyProxyRow& row) {
  // The row id goes into each error, so a failed migration can be traced to its row.
  const std::string prefix = "Could not migrate proxy " + std::to_string(row.id) + " provider settings: ";
  auto bright_data = parse_bright_data_options(row.bright_data_json);
  if (!bright_data) return fail(prefix + bright_data.error().to_string());
  // Only the enabled flag and the location pair come from the row; the other targeting fields keep
  // their defaults.
  OxylabsOptions oxylabs{row.oxylabs_enabled, {}};
  oxylabs.targeting.location_parameter = row.location_parameter;
  oxylabs.targeting.location_value = row.location_value;
  auto chosen = choose_provider_options(oxylabs, *bright_data);
  if (!chosen) return fail(prefix + chosen.error().render_for_stderr());
  return ConvertedProxyRow{row.id, write_provider_options(*chosen)};
}

// Treats the fields as a patch: a missing field generally keeps the base's value, or the default
// when there is no base. MASQUE is the exception, since its fallback depends on the other
// settings.
Result<ProxyProviderOptions> provider_options_from_legacy_fields(const kit::json::Object& fields,
                                                                 const std::optional<ProxyProviderOptions>& base) {
  // An untouched copy of the base is kept because the working copy is edited below, and the MASQUE
  // fallback needs the earlier setting.
  const std::optional<OxylabsOptions> base_oxylabs = base ? std::optional(oxylabs_options(*base)) : std::nullopt;
  OxylabsOptions oxylabs = base_oxylabs.value_or(OxylabsOptions{});
  OxylabsTargeting& t = oxylabs.targeting;

  if (const auto* v = fields.find("oxylabs_enabled")) {
    if (!v->is_bool()) return fail("oxylabs_enabled must be a boolean");
    oxylabs.enabled = v->as_bool();
  }
  if (const auto* v = fields.find("oxylabs_location_parameter")) t.location_parameter = location_text(*v, true);
  if (const auto* v = fields.find("oxylabs_location_value")) t.location_value = location_text(*v, false);
  // Checked after both parts are merged, since a patch may change just one. With a base of cc and
  // "de", a value of "fr" passes, but an empty value leaves cc alone and fails.
  if (auto ok = check_location(t.location_parameter, t.location_value); !ok) return std::unexpected(ok.error());

  if (const auto* v = fields.find("oxylabs_isp_ip_count")) {
    // The limit equals the target type's maximum, so the cast below loses nothing: 65535 is kept
    // and 65536 is refused.
    auto n = bounded_integer(*v, std::numeric_limits<std::uint16_t>::max());
    if (!n) return fail("Oxylabs ISP IP count must be an integer between 0 and 65535");
    t.isp_ip_count = static_cast<std::uint16_t>(*n);
  }
  if (const auto* v = fields.find("oxylabs_isp_page_limit")) {
    auto n = bounded_integer(*v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return fail("Oxylabs ISP page limit must be an integer between 0 and 4294967295");
    t.isp_page_limit = static_cast<std::uint32_t>(*n);
  }
  // Must follow the ISP count and the enabled flag, which decide the fallback. With a base that
  // uses MASQUE, a patch setting only an ISP count of 3 turns MASQUE off, so the ISP rule below
  // does not reject it.
  if (const auto* v = fields.find("oxylabs_masque_enabled")) {
    if (!v->is_bool()) return fail("oxylabs_masque_enabled must be a boolean");
    t.masque_enabled = v->as_bool();
  } else if (t.isp_ip_count == 0 && oxylabs.enabled) {
    // A plain Oxylabs proxy goes through MASQUE unless the base says otherwise.
    t.masque_enabled = base_oxylabs ? base_oxylabs->targeting.masque_enabled : true;
  } else {
    t.masque_enabled = false;
  }
  if (t.masque_enabled && !oxylabs.enabled) return fail("Oxylabs MASQUE requires the Oxylabs provider");
  if (t.isp_ip_count != 0 && !(oxylabs.enabled && !t.masque_enabled && !t.location_parameter && !t.location_value))
    return fail("Oxylabs ISP IPs require Oxylabs without MASQUE or location targeting");

  // A base in Bright Data mode comes back enabled. A patch that only sets oxylabs_enabled to true
  // then fails in choose_provider_options; it must also send a disabled bright_data value.
  BrightDataOptions bright_data = base ? bright_data_options(*base) : BrightDataOptions{};
  // The field replaces the whole Bright Data configuration and is not merged with the base's.
  if (const auto* v = fields.find("bright_data")) {
    auto read = kit::json::from_value<BrightDataOptions>(*v);
    if (!read) return fail("Invalid Bright Data configuration: " + read.error().to_string());
    auto normalized = normalize_bright_data_options(*read);
    if (!normalized) return std::unexpected(normalized.error());
    bright_data = std::move(*normalized);
  }

  auto chosen = choose_provider_options(oxylabs, bright_data);
  if (!chosen) return chosen;

  std::optional<WebshareOptions> webshare = base ? webshare_options(*base) : std::nullopt;
  if (const auto* v = fields.find("webshare")) {
    // A missing field keeps the base's Webshare settings, null removes them, and an object
    // replaces them entirely.
    webshare.reset();
    if (!v->is_null()) {
      auto read = kit::json::from_value<WebshareOptions>(*v);
      if (!read) return fail("Invalid Webshare configuration: " + read.error().to_string());
      auto valid = validate_webshare_options(*read);
      if (!valid) return std::unexpected(valid.error());
      webshare = std::move(*valid);
    }
  }
  if (!webshare) return chosen;
  // Standard mode means that neither Oxylabs nor Bright Data is enabled. Their targeting moves
  // into the Webshare mode as inactive settings, so it is not lost.
  const auto* standard = std::get_if<StandardMode>(&*chosen);
  if (!standard) return fail("Choose only one proxy provider");
  return ProxyProviderOptions(WebshareMode{*webshare, standard->oxylabs, standard->bright_data});
}

}  // namespace ilvo::models::proxy
