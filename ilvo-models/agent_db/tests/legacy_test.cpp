/*
 * Checks how older proxy settings, held as a stored row or as separate legacy fields, become the
 * current provider options, and which error text comes back when they cannot. Each case passes
 * through a small lambda that runs the conversion and hands the result to outcome, so success and
 * failure are both compared as one string. Options are compared in their written JSON form, which
 * makes key order and filled-in defaults part of what is checked. The field tests run first
 * without a base configuration, then over one, and finally as a round trip from stored
 * configurations.
 */
#include "ilvo/models/proxy/legacy.h"

#include <gtest/gtest.h>

#include "outcome.h"

namespace ilvo::models::proxy {
namespace {

using testing::outcome;

std::string show(const ProxyProviderOptions& o) { return write_provider_options(o); }

TEST(LegacyProxyRow, Conversion) {
  auto convert = [](LegacyProxyRow row) {
    return outcome(convert_legacy_proxy_row(row),
                   [](const ConvertedProxyRow& r) { return std::to_string(r.id) + " " + r.provider_json; });
  };
  // With neither provider switched on the mode is standard, yet the settings of both are still
  // written out with their defaults, so nothing stored is lost.
  EXPECT_EQ(
      convert({7, false, std::nullopt, std::nullopt, "{}"}),
      R"(ok: 7 {"mode":"standard","oxylabs":{"masque_enabled":false,"isp_ip_count":0,"isp_page_limit":0,)"
      R"("location_parameter":null,"location_value":null},"bright_data":{"country":null,"state":null,"city":null,"asn":null}})");
  // The location is kept as stored (upper case, padding) and the Bright Data values as read.
  EXPECT_EQ(
      convert({8, true, "CC", " de", R"({"country":" US "})"}),
      R"(ok: 8 {"mode":"oxylabs","targeting":{"masque_enabled":false,"isp_ip_count":0,"isp_page_limit":0,)"
      R"("location_parameter":"CC","location_value":" de"},"inactive_bright_data":{"country":" US ","state":null,"city":null,"asn":null}})");
  // The cut at 30 characters ends just after the opening of the next key, so only the id and the
  // chosen mode are compared. Here the enabled flag sits inside the Bright Data JSON, while the
  // row's own boolean selects Oxylabs.
  EXPECT_EQ(convert({9, false, std::nullopt, std::nullopt, R"({"enabled":true,"country":"us"})"}).substr(0, 30),
            R"(ok: 9 {"mode":"bright_data","t)");

  const std::string prefix = "Capture: Could not migrate proxy 12 provider settings: ";
  struct Case {
    LegacyProxyRow row;
    std::string expected;
  };
  // Parser positions are part of the expected text. In the zip case column 22 is the closing quote
  // of the unknown key, and in "{} {}" column 4 is the second opening brace. Empty text is an
  // error, unlike "{}", which converts.
  const Case failures[] = {
      {{12, true, std::nullopt, std::nullopt, R"({"enabled":true})"}, prefix + "Choose either Bright Data or Oxylabs"},
      {{12, false, std::nullopt, std::nullopt, R"({"enabled":false,"zip":"1"})"},
       prefix +
           "unknown field `zip`, expected one of `enabled`, `country`, `state`, `city`, `asn` at line 1 column 22"},
      {{12, false, std::nullopt, std::nullopt, "{} {}"}, prefix + "trailing characters at line 1 column 4"},
      {{12, false, std::nullopt, std::nullopt, ""}, prefix + "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : failures) EXPECT_EQ(convert(c.row), c.expected);
}

// The result is dereferenced unchecked, so text must be a valid configuration.
ProxyProviderOptions parsed(std::string_view text) { return *parse_provider_options(text); }

TEST(LegacyProxyFields, FoldWithoutBase) {
  // The fields text must be a JSON object, because the parsed value is used as one without a
  // check.
  auto fold = [](std::string_view fields) {
    auto v = kit::json::from_text<kit::json::Value>(fields);
    return outcome(provider_options_from_legacy_fields(v->as_object(), std::nullopt), show);
  };
  EXPECT_EQ(fold("{}"), "ok: " + write_provider_options(StandardMode{}));
  // The prefix of 56 characters ends right after the MASQUE flag. Enabling Oxylabs with no other
  // field and no base turns MASQUE on.
  EXPECT_EQ(fold(R"({"oxylabs_enabled":true})").substr(0, 56),
            R"(ok: {"mode":"oxylabs","targeting":{"masque_enabled":true)");
  // An ISP IP count of 4 makes the MASQUE default false, since the two cannot be combined; asking
  // for both explicitly is an error in the table below.
  EXPECT_EQ(fold(R"({"oxylabs_enabled":true,"oxylabs_isp_ip_count":4})").substr(0, 78),
            R"(ok: {"mode":"oxylabs","targeting":{"masque_enabled":false,"isp_ip_count":4,"is)");
  // The location parameter is trimmed and lower-cased, "  CC " becoming "cc", but the value keeps
  // its case.
  EXPECT_NE(fold(R"({"oxylabs_enabled":true,"oxylabs_location_parameter":"  CC ","oxylabs_location_value":"De"})")
                .find(R"("location_parameter":"cc","location_value":"De")"),
            std::string::npos);
  EXPECT_NE(
      fold(R"({"oxylabs_enabled":true,"oxylabs_location_parameter":"st","oxylabs_location_value":"US_California"})")
          .find(R"("location_value":"US_California")"),
      std::string::npos);
  // The Webshare country is normalised in full, " FR " becoming "fr", unlike the Oxylabs location
  // value.
  EXPECT_NE(fold(R"({"webshare":{"product":"rotating_residential","country":" FR "}})")
                .find(R"({"mode":"webshare","targeting":{"product":"rotating_residential","country":"fr"})"),
            std::string::npos);

  // The first failing rule wins, in the fold's order.
  struct Case {
    std::string_view fields;
    std::string_view expected;
  };
  // Several rows hold two faults to pin the order: a non-boolean oxylabs_enabled is reported
  // before the bad parameter "xx", and the location "deu" before the null IP count. A null count
  // is not treated as absent, and 2.0 is refused although it is a whole number. The zip error has
  // no line and column here, because the options are read from an already parsed value.
  const Case failures[] = {
      {R"({"oxylabs_enabled":1})", "oxylabs_enabled must be a boolean"},
      {R"({"oxylabs_enabled":1,"oxylabs_location_parameter":"xx"})", "oxylabs_enabled must be a boolean"},
      {R"({"oxylabs_location_parameter":"cc","oxylabs_location_value":null})",
       "Oxylabs location requires both a parameter and value"},
      {R"({"oxylabs_location_value":"de"})", "Oxylabs location requires both a parameter and value"},
      {R"({"oxylabs_location_parameter":"cc","oxylabs_location_value":"deu","oxylabs_isp_ip_count":null})",
       "Oxylabs country location value must be a two-letter country code"},
      {R"({"oxylabs_location_parameter":"st","oxylabs_location_value":"ca"})",
       "Oxylabs state location value must use a value like us_california"},
      {R"({"oxylabs_location_parameter":"st","oxylabs_location_value":"us_new-york"})",
       "Oxylabs state location value must use a value like us_california"},
      {R"({"oxylabs_location_parameter":"city","oxylabs_location_value":"paris"})",
       "Oxylabs location parameter must be cc, country, or st"},
      {R"({"oxylabs_isp_ip_count":70000})", "Oxylabs ISP IP count must be an integer between 0 and 65535"},
      {R"({"oxylabs_isp_ip_count":null})", "Oxylabs ISP IP count must be an integer between 0 and 65535"},
      {R"({"oxylabs_isp_ip_count":2.0})", "Oxylabs ISP IP count must be an integer between 0 and 65535"},
      {R"({"oxylabs_isp_page_limit":-1})", "Oxylabs ISP page limit must be an integer between 0 and 4294967295"},
      {R"({"oxylabs_isp_page_limit":"5"})", "Oxylabs ISP page limit must be an integer between 0 and 4294967295"},
      {R"({"oxylabs_masque_enabled":"yes"})", "oxylabs_masque_enabled must be a boolean"},
      {R"({"oxylabs_masque_enabled":true})", "Oxylabs MASQUE requires the Oxylabs provider"},
      {R"({"oxylabs_isp_ip_count":2})", "Oxylabs ISP IPs require Oxylabs without MASQUE or location targeting"},
      {R"({"oxylabs_enabled":true,"oxylabs_isp_ip_count":2,"oxylabs_masque_enabled":true})",
       "Oxylabs ISP IPs require Oxylabs without MASQUE or location targeting"},
      {R"({"bright_data":null})",
       "Invalid Bright Data configuration: invalid type: null, expected struct BrightDataOptions"},
      {R"({"bright_data":{"enabled":true,"zip":"1"}})",
       "Invalid Bright Data configuration: unknown field `zip`, expected one of `enabled`, `country`, `state`, "
       "`city`, `asn`"},
      {R"({"bright_data":{"state":"ny"}})", "Bright Data state and city require a country"},
      {R"({"oxylabs_enabled":true,"oxylabs_isp_ip_count":1,"oxylabs_isp_page_limit":5})",
       "Automatic ISP rotation requires at least two available IPs"},
      {R"({"oxylabs_enabled":true,"bright_data":{"enabled":true}})", "Choose either Bright Data or Oxylabs"},
      {R"({"webshare":{"product":"proxy_server","country":"de"}})",
       "Webshare Proxy Server does not accept country routing settings"},
      {R"({"webshare":{"country":"de"}})", "Invalid Webshare configuration: missing field `product`"},
      {R"({"webshare":{"product":"proxy_server"},"bright_data":{"enabled":true}})", "Choose only one proxy provider"},
  };
  for (const auto& c : failures) EXPECT_EQ(fold(c.fields), "Capture: " + std::string(c.expected)) << c.fields;
}

TEST(LegacyProxyFields, FoldOverABase) {
  auto fold = [](std::string_view fields, std::string_view base) {
    auto v = kit::json::from_text<kit::json::Value>(fields);
    return outcome(provider_options_from_legacy_fields(v->as_object(), parsed(base)), show);
  };
  // Oxylabs without MASQUE in the base stays without it.
  const std::string_view plain_oxylabs = R"({"mode":"oxylabs","targeting":{"masque_enabled":false}})";
  // The MASQUE default applies only without a base: the same single field gives true in the test
  // above and keeps false here.
  EXPECT_EQ(fold(R"({"oxylabs_enabled":true})", plain_oxylabs), "ok: " + write_provider_options(parsed(plain_oxylabs)));
  EXPECT_EQ(fold("{}", plain_oxylabs), "ok: " + write_provider_options(parsed(plain_oxylabs)));

  // Base values are not re-normalised but are re-checked.
  const std::string_view raw_base = R"({"mode":"bright_data","targeting":{"country":" US "}})";
  // The country " US " comes back with its spaces and capitals, so an empty set of fields leaves
  // the base as it was.
  EXPECT_EQ(fold("{}", raw_base), "ok: " + write_provider_options(parsed(raw_base)));
  // The base already selects Bright Data, so switching Oxylabs on conflicts even though the fields
  // name only one provider.
  EXPECT_EQ(fold(R"({"oxylabs_enabled":true})", raw_base), "Capture: Choose either Bright Data or Oxylabs");

  // webshare null over a webshare base drops the Webshare options.
  const std::string_view webshare_base =
      R"({"mode":"webshare","targeting":{"product":"static_residential","country":"de"},"inactive_bright_data":{"country":"us"}})";
  // The mode falls back to standard, and the inactive Bright Data country "us" survives the
  // change.
  EXPECT_EQ(fold(R"({"webshare":null})", webshare_base),
            "ok: " + write_provider_options(StandardMode{{}, {"us", std::nullopt, std::nullopt, std::nullopt}}));
  // A missing webshare key keeps the base's Webshare options, so absent and null must stay
  // distinct.
  EXPECT_EQ(fold("{}", webshare_base), "ok: " + write_provider_options(parsed(webshare_base)));
  EXPECT_EQ(fold(R"({"bright_data":{"enabled":true}})", webshare_base), "Capture: Choose only one proxy provider");
}

// The stored-row check rebuilds the eight legacy keys from a configuration;
// folding them without a base gives the configuration back.
TEST(LegacyProxyFields, StoredConfigurationsFoldToThemselves) {
  // One text for each mode, with Oxylabs twice, because MASQUE with a location and ISP IPs exclude
  // each other.
  const std::string_view stored[] = {
      R"({"mode":"standard"})",
      R"({"mode":"oxylabs","targeting":{"masque_enabled":true,"location_parameter":"st","location_value":"us_texas"}})",
      R"({"mode":"oxylabs","targeting":{"isp_ip_count":4,"isp_page_limit":9},"inactive_bright_data":{"country":"us"}})",
      R"({"mode":"bright_data","targeting":{"country":"us","city":"boston"}})",
      R"({"mode":"webshare","targeting":{"product":"proxy_server","country":null}})",
  };
  for (auto text : stored) {
    // The texts leave out defaulted keys, so the comparison below is with the parsed options
    // written back, not with the text itself.
    const ProxyProviderOptions options = parsed(text);
    const OxylabsOptions oxy = oxylabs_options(options);
    auto opt_text = [](const std::optional<std::string>& s) { return s ? kit::json::Value(*s) : kit::json::Value(); };
    // Absent values are sent as JSON null. A null parameter together with a null value means no
    // location, whereas only one of them being null is an error. The MASQUE flag is always given,
    // so the default that would switch it on cannot alter the ISP configuration.
    kit::json::Object fields{
        {"oxylabs_enabled", kit::json::Value(oxy.enabled)},
        {"oxylabs_location_parameter", opt_text(oxy.targeting.location_parameter)},
        {"oxylabs_location_value", opt_text(oxy.targeting.location_value)},
        {"oxylabs_isp_ip_count", kit::json::Value(kit::json::Number::from_u64(oxy.targeting.isp_ip_count))},
        {"oxylabs_isp_page_limit", kit::json::Value(kit::json::Number::from_u64(oxy.targeting.isp_page_limit))},
        {"oxylabs_masque_enabled", kit::json::Value(oxy.targeting.masque_enabled)},
        {"bright_data", bright_data_options_to_json_value(bright_data_options(options))},
        {"webshare",
         webshare_options(options) ? webshare_options_to_json_value(*webshare_options(options)) : kit::json::Value()},
    };
    EXPECT_EQ(outcome(provider_options_from_legacy_fields(fields, std::nullopt), show),
              "ok: " + write_provider_options(options))
        << text;
  }
}

}  // namespace
}  // namespace ilvo::models::proxy
