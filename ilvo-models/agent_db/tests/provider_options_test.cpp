/*
 * These tests follow proxy provider options from stored JSON to their use. Text is parsed strictly
 * and written back in full, Webshare and Bright Data settings are normalised by their own rules,
 * and choose_provider_options turns an Oxylabs and a Bright Data form into one mode. That mode is
 * a variant which also keeps the values of providers not in use, and the last tests ask it whether
 * an upstream host and port fit and which country traffic leaves from. Errors are compared as
 * whole strings, so changing a message's wording breaks the rows that expect it.
 */
#include "ilvo/models/proxy/provider_options.h"

#include <gtest/gtest.h>

#include "outcome.h"

namespace ilvo::models::proxy {
namespace {

using testing::outcome;

// Parses and writes in one go, so a single comparison covers both directions. A parse failure
// yields the error text, with its position where it has one.
std::string read(std::string_view text) {
  auto r = parse_provider_options(text);
  return r ? write_provider_options(*r) : r.error().to_string();
}

// The written form of untouched settings: unset optional values appear as null rather than being
// left out. The expected texts below are assembled from these two pieces.
constexpr std::string_view empty_oxylabs =
    R"({"masque_enabled":false,"isp_ip_count":0,"isp_page_limit":0,"location_parameter":null,"location_value":null})";
constexpr std::string_view empty_bright_data = R"({"country":null,"state":null,"city":null,"asn":null})";

// Settings missing from the text are filled with defaults. Standard mode writes both providers
// under their own names, whereas Oxylabs mode writes its own settings as `targeting` and the other
// provider's as `inactive_bright_data`.
TEST(ProxyProviderOptions, StoredDefaultIsWrittenBackInFull) {
  EXPECT_EQ(read(R"({"mode":"standard"})"), std::string(R"({"mode":"standard","oxylabs":)") +
                                                std::string(empty_oxylabs) + R"(,"bright_data":)" +
                                                std::string(empty_bright_data) + "}");
  EXPECT_EQ(read(R"({"mode":"oxylabs"})"), std::string(R"({"mode":"oxylabs","targeting":)") +
                                               std::string(empty_oxylabs) + R"(,"inactive_bright_data":)" +
                                               std::string(empty_bright_data) + "}");
}

TEST(ProxyProviderOptions, EveryModeRoundTripsInItsKeyOrder) {
  // The texts are already in the written form, so they must come back byte for byte. They include
  // the largest values the number fields hold, 65535 for isp_ip_count and 4294967295 for
  // isp_page_limit.
  const std::string_view texts[] = {
      R"({"mode":"webshare","targeting":{"product":"static_residential","country":"de"},"inactive_oxylabs":{"masque_enabled":true,"isp_ip_count":3,"isp_page_limit":4294967295,"location_parameter":"cc","location_value":"DE"},"inactive_bright_data":{"country":"us","state":"ny","city":null,"asn":"7922"}})",
      R"({"mode":"bright_data","targeting":{"country":"us","state":null,"city":"boston","asn":null},"inactive_oxylabs":{"masque_enabled":false,"isp_ip_count":65535,"isp_page_limit":0,"location_parameter":null,"location_value":null}})",
  };
  for (auto text : texts) EXPECT_EQ(read(text), text);
}

TEST(ProxyProviderOptions, ReadingIsStrict) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // In these rows a position is given when the fault lies in finding the mode or in the outer
  // text, and is absent when it lies in the settings read after the mode is known. Columns count
  // from 1 to the last character read: in {"mode":"Standard"} the closing quote of the value is
  // column 18. Numbers are refused one past the type's range, and 2.0 is refused although it is
  // whole.
  const Case cases[] = {
      {R"({"mode":"webshare"})", "missing field `targeting`"},
      {R"({"mode":"webshare","targeting":{"country":"de"}})", "missing field `product`"},
      {R"({"oxylabs":{}})", "missing field `mode` at line 1 column 14"},
      {R"({"mode":"Standard"})",
       "unknown variant `Standard`, expected one of `webshare`, `standard`, `oxylabs`, `bright_data` at line 1 column "
       "18"},
      {R"({"mode":"standard","extra":1})", "unknown field `extra`, expected `oxylabs` or `bright_data`"},
      {R"({"mode":"standard","oxylabs":{"session_id":"x"}})",
       "unknown field `session_id`, expected one of `masque_enabled`, `isp_ip_count`, `isp_page_limit`, "
       "`location_parameter`, `location_value`"},
      {R"({"mode":"standard","mode":"oxylabs"})", "duplicate field `mode` at line 1 column 25"},
      {R"({"mode":"standard","oxylabs":{},"oxylabs":{}})", "duplicate field `oxylabs`"},
      {R"({"mode":"oxylabs","targeting":{"isp_ip_count":65536}})", "invalid value: integer `65536`, expected u16"},
      {R"({"mode":"oxylabs","targeting":{"isp_ip_count":-1}})", "invalid value: integer `-1`, expected u16"},
      {R"({"mode":"oxylabs","targeting":{"isp_ip_count":2.0}})", "invalid type: floating point `2.0`, expected u16"},
      {R"({"mode":"oxylabs","targeting":{"isp_page_limit":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":"oxylabs","targeting":{"masque_enabled":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"mode":"webshare","targeting":{"product":"mobile"}})",
       "unknown variant `mobile`, expected one of `proxy_server`, `static_residential`, `rotating_residential`"},
      {R"({"mode":"bright_data","targeting":"us"})",
       "invalid type: string \"us\", expected struct BrightDataTargeting"},
      {R"({"mode":"standard","bright_data":null})", "invalid type: null, expected struct BrightDataTargeting"},
      {R"("standard")",
       "invalid type: string \"standard\", expected internally tagged enum ProxyProviderOptions at "
       "line 1 column 10"},
      {R"({"mode":"standard"} x)", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
  // Values stay as read: no trimming, no case change, no content rules.
  EXPECT_EQ(read(R"({"mode":"bright_data","targeting":{"country":" D E ","state":null,"city":null,"asn":"x"}})"),
            std::string(R"({"mode":"bright_data","targeting":{"country":" D E ","state":null,"city":null,"asn":"x"},)"
                        R"("inactive_oxylabs":)") +
                std::string(empty_oxylabs) + "}");
}

TEST(ProxyProviderOptions, WebshareRules) {
  // Shows the country as it stands after normalisation, or "none" when the result has no country.
  auto check = [](WebshareProduct product, std::optional<std::string> country) {
    return outcome(validate_webshare_options({product, std::move(country)}),
                   [](const WebshareOptions& o) { return o.country.value_or("none"); });
  };
  const std::string two_letters = "Capture: Webshare country must be a two-letter country code";
  EXPECT_EQ(check(WebshareProduct::proxy_server, std::nullopt), "ok: none");
  // An empty string still counts as a given country for this product, so it is refused; only
  // nullopt passes. The residential products instead treat a blank country as none.
  EXPECT_EQ(check(WebshareProduct::proxy_server, ""),
            "Capture: Webshare Proxy Server does not accept country routing settings");
  // Outer whitespace, tabs included, is removed and the letters lowered before the length is
  // judged, so "  DE \t" becomes "de".
  EXPECT_EQ(check(WebshareProduct::static_residential, "  DE \t"), "ok: de");
  EXPECT_EQ(check(WebshareProduct::rotating_residential, "   "), "ok: none");
  EXPECT_EQ(check(WebshareProduct::rotating_residential, "DEU"), two_letters);
  EXPECT_EQ(check(WebshareProduct::rotating_residential, "d1"), two_letters);
  // Two characters long, but é is not an ASCII letter and takes two bytes in UTF-8, so it is not a
  // country code.
  EXPECT_EQ(check(WebshareProduct::rotating_residential, "\u00e9s"), two_letters);
}

TEST(ProxyProviderOptions, BrightDataRules) {
  // Comparing the JSON form shows all five fields at once, so an unexpected change in one of them
  // also fails the row.
  auto check = [](BrightDataOptions o) {
    return outcome(normalize_bright_data_options(o), [](const BrightDataOptions& r) {
      return kit::json::to_compact(bright_data_options_to_json_value(r));
    });
  };
  EXPECT_EQ(check({true, " US ", "NY", "NewYork", " 7922 "}),
            R"(ok: {"enabled":true,"country":"us","state":"ny","city":"newyork","asn":"7922"})");
  // Blank strings turn into null, and this happens for disabled settings too.
  EXPECT_EQ(check({false, "", " ", std::nullopt, std::nullopt}),
            R"(ok: {"enabled":false,"country":null,"state":null,"city":null,"asn":null})");
  // Only outer whitespace is removed; a space or hyphen inside a name is refused, not dropped.
  EXPECT_EQ(check({true, "us", std::nullopt, "New York", std::nullopt}), "Capture: Invalid Bright Data city");
  EXPECT_EQ(check({true, "us", "new-york", std::nullopt, std::nullopt}), "Capture: Invalid Bright Data state");
  // Country and asn are both wrong here, and the country is the one reported.
  EXPECT_EQ(check({true, "usa", std::nullopt, std::nullopt, "x"}), "Capture: Invalid Bright Data country");
  // The number must come bare: the same digits without "AS" are accepted above.
  EXPECT_EQ(check({true, "us", std::nullopt, std::nullopt, "AS7922"}), "Capture: Invalid Bright Data asn");
  EXPECT_EQ(check({true, std::nullopt, "ny", std::nullopt, std::nullopt}),
            "Capture: Bright Data state and city require a country");
  // Fields are checked in order before the country rule.
  EXPECT_EQ(check({true, std::nullopt, "ny", "a b", std::nullopt}), "Capture: Invalid Bright Data city");
}

TEST(ProxyProviderOptions, ProviderChoice) {
  // A given param sets the location parameter and also the value "de"; without one both stay
  // empty, so no row has half a location.
  auto oxy = [](bool enabled, std::uint16_t ips, std::uint32_t pages, bool masque = false,
                std::optional<std::string> param = std::nullopt) {
    OxylabsOptions o{enabled, {}};
    o.targeting = {masque, ips, pages, param, param ? std::optional<std::string>("de") : std::nullopt};
    return o;
  };
  const BrightDataOptions off{}, on{true, "us", std::nullopt, std::nullopt, std::nullopt};
  auto mode = [](const ProxyProviderOptions& o) {
    // Indexed by the variant's active alternative, so this order must match the order in which
    // ProxyProviderOptions declares its modes.
    static constexpr const char* names[] = {"webshare", "standard", "oxylabs", "bright_data"};
    return std::string(names[o.index()]);
  };
  const std::string rotation = "Capture: Automatic ISP rotation requires at least two available IPs";
  const std::string isp = "Capture: Oxylabs ISP IPs require Oxylabs without MASQUE or location targeting";
  struct Case {
    OxylabsOptions oxylabs;
    BrightDataOptions bright_data;
    std::string expected;
  };
  // A page limit above zero calls for rotation, which needs Oxylabs enabled and at least two IPs:
  // one IP with limit 5 fails, and so do three IPs with Oxylabs off. Next, any IP count needs
  // Oxylabs on, without MASQUE or a location, and only then is the clash of two enabled providers
  // looked at. The last row shows that MASQUE and location values left in a disabled Oxylabs form
  // do no harm, giving standard mode.
  const Case cases[] = {
      {oxy(true, 3, 5), off, "ok: oxylabs"},
      {oxy(true, 1, 5), off, rotation},
      {oxy(false, 3, 5), off, rotation},
      {oxy(true, 2, 5, true), off, isp},
      {oxy(true, 2, 0, true), off, isp},
      {oxy(true, 2, 0, false, "cc"), off, isp},
      {oxy(false, 2, 0), off, isp},
      {oxy(true, 1, 5), on, rotation},  // the rotation rule comes first
      {oxy(true, 0, 0), on, "Capture: Choose either Bright Data or Oxylabs"},
      {oxy(false, 0, 0), on, "ok: bright_data"},
      {oxy(false, 0, 0, true, "st"), off, "ok: standard"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(choose_provider_options(c.oxylabs, c.bright_data), mode), c.expected);

  // The inactive provider's values are kept where switching back finds them.
  auto both = choose_provider_options(oxy(true, 0, 0, true, "cc"), BrightDataOptions{false, "fr"});
  // The checks below dereference the result, so the test must stop here if the choice failed.
  ASSERT_TRUE(both);
  // The Bright Data form comes back whole, with enabled false because Oxylabs is the active mode,
  // and its country "fr" is still there.
  EXPECT_EQ(bright_data_options(*both), (BrightDataOptions{false, "fr"}));
  EXPECT_EQ(oxylabs_options(*both), oxy(true, 0, 0, true, "cc"));
  EXPECT_TRUE(oxylabs_masque_enabled(*both));
}

TEST(ProxyProviderOptions, UpstreamEndpoint) {
  constexpr std::string_view gateway = "gw.example.io";
  // The braces hold the Webshare targeting first, then the inactive Oxylabs and Bright Data
  // settings, left at their defaults.
  const ProxyProviderOptions server = WebshareMode{{WebshareProduct::proxy_server, std::nullopt}, {}, {}};
  const ProxyProviderOptions residential = WebshareMode{{WebshareProduct::static_residential, "de"}, {}, {}};
  OxylabsMode isp;
  // With ten IPs the given port is the first of ten consecutive ones. From 65526 the last is
  // 65535, which fits; from 65527 it would be 65536, one past the highest port.
  isp.targeting.isp_ip_count = 10;
  const std::string webshare = "Capture: Unsupported Webshare proxy endpoint";
  const std::string range = "Capture: Oxylabs ISP requires a port range within 1...65535";
  struct Case {
    ProxyProviderOptions options;
    std::string_view host;
    std::uint16_t port;
    std::string expected;
  };
  // For the Webshare proxy server the gateway name matches in any letter case and only on certain
  // ports, with 29999 accepted and 30000 not. A bare IPv4 or IPv6 address is accepted on port
  // 8080, but not in brackets or with port 0. The residential product takes the gateway up to
  // 19999 and refuses addresses. Oxylabs without ISP IPs and standard mode accept even port 0.
  const Case cases[] = {
      {server, "GW.Example.IO", 29999, "ok"},
      {server, gateway, 30000, webshare},
      {server, gateway, 3128, "ok"},
      {server, gateway, 9998, webshare},
      {server, "203.0.113.7", 8080, "ok"},
      {server, "2001:db8::1", 8080, "ok"},
      {server, "[2001:db8::1]", 8080, webshare},
      {server, "203.0.113.7", 0, webshare},
      {server, "gw.example.io.evil", 80, webshare},
      {residential, gateway, 19999, "ok"},
      {residential, gateway, 20000, webshare},
      {residential, "203.0.113.7", 8080, webshare},
      {isp, "isp.example", 65526, "ok"},
      {isp, "isp.example", 65527, range},
      {isp, "isp.example", 0, range},
      {OxylabsMode{}, "x", 0, "ok"},
      {StandardMode{}, "x", 0, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_upstream_endpoint(c.options, c.host, c.port, gateway)), c.expected)
        << c.host << ":" << c.port;
}

TEST(ProxyProviderOptions, ExitCountry) {
  // Codes are stored in lower case and come back in upper case; "none" stands for an empty result.
  auto exit = [](const ProxyProviderOptions& o) { return exit_country_code(o).value_or("none"); };
  OxylabsMode st, cc, other;
  // For "st" the country is the part before the underscore, so "us_california" gives US. For "cc"
  // the whole value is the code, and a "city" location gives no country.
  st.targeting.location_parameter = "st";
  st.targeting.location_value = "us_california";
  cc.targeting.location_parameter = "cc";
  cc.targeting.location_value = "de";
  other.targeting.location_parameter = "city";
  other.targeting.location_value = "paris";
  EXPECT_EQ(exit(st), "US");
  EXPECT_EQ(exit(cc), "DE");
  EXPECT_EQ(exit(other), "none");
  EXPECT_EQ(exit(BrightDataMode{{"gb", std::nullopt, std::nullopt, std::nullopt}, {}}), "GB");
  EXPECT_EQ(exit(BrightDataMode{}), "none");
  // The second group is the stored Bright Data setting. Its country "gb" is ignored, because
  // standard mode does not use that provider.
  EXPECT_EQ(exit(StandardMode{{}, {"gb", std::nullopt, std::nullopt, std::nullopt}}), "none");
  EXPECT_EQ(exit(WebshareMode{{WebshareProduct::rotating_residential, "fr"}, {}, {}}), "FR");
  // The same "fr" that gives FR for a rotating residential product gives nothing here, since the
  // proxy server product takes no country routing.
  EXPECT_EQ(exit(WebshareMode{{WebshareProduct::proxy_server, "fr"}, {}, {}}), "none");
}

}  // namespace
}  // namespace ilvo::models::proxy
