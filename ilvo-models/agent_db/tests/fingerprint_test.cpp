#include <gtest/gtest.h>
#include <unicode/ucal.h>
#include <unicode/uenum.h>

#include <filesystem>

#include <fmt/format.h>

#include "ilvo/models/fingerprint/builtin.h"
#include "ilvo/models/fingerprint/profile.h"
#include "outcome.h"
#include "test_support/run_process.h"

namespace ilvo::models::fingerprint {
namespace {

using kit::json::Value;
using testing::outcome;

constexpr std::string_view engine = "156.0.8078.17";

constexpr std::string_view base_profile = R"({
  "schema_version": 1, "seed": "0042", "platform": "windows", "browser_brand": "chrome",
  "browser_version": "150.0.7000.10",
  "user_agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.7000.10 Safari/537.36",
  "locale": "de-DE", "timezone": "Europe/Berlin", "network_profile": "residential",
  "hardware_concurrency": 4, "device_memory_gib": 16, "max_touch_points": 0,
  "screen": {"width": 1366, "height": 768, "available_height": 728, "device_scale_factor": 1},
  "graphics_profile": "intel-uhd-630", "storage_quota_bytes": 1073741824,
  "canvas_noise_mode": "native", "audio_noise_mode": "deterministic"})";

// The base profile with members replaced (a JSON text) or removed (nullopt).
Value profile_with(std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> changes) {
  Value v = *kit::json::from_text<Value>(base_profile);
  for (const auto& [key, text] : changes) {
    if (text)
      v.as_object().insert_or_assign(std::string(key), *kit::json::from_text<Value>(*text));
    else
      v.as_object().erase_ordered(key);
  }
  return v;
}

std::string validated(const Value& v) {
  return outcome(validate_fingerprint_profile(v, engine),
                 [](const FingerprintProfile& p) { return kit::json::to_compact(fingerprint_profile_to_value(p)); });
}

TEST(FingerprintProfile, RulesInOrder) {
  const std::string rpc = "Rpc VALIDATION_FAILED: ";
  using Changes = std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>;
  struct Case {
    std::string name;
    Value profile;
    std::string expected;
  };
  const Case cases[] = {
      {"not an object", Value("x"), rpc + "fingerprint_profile must be an object or null"},
      {"null", Value(), rpc + "fingerprint_profile must be an object or null"},
      {"unsupported keys", profile_with(Changes{{"zeta", "1"}, {"alpha", "null"}, {"seed", "\"x\""}}),
       "Capture: Fingerprint profile request contains unsupported field(s): alpha, zeta"},
      {"schema as float", profile_with(Changes{{"schema_version", "1.0"}}), rpc + "schema_version must be an integer"},
      {"schema missing", profile_with(Changes{{"schema_version", std::nullopt}}),
       rpc + "schema_version must be an integer"},
      {"schema 2", profile_with(Changes{{"schema_version", "2"}}), rpc + "schema_version must be 1"},
      {"seed number", profile_with(Changes{{"seed", "42"}}), rpc + "seed must be a string"},
      {"seed letter", profile_with(Changes{{"seed", "\"12a\""}}),
       rpc + "seed must contain from 1 through 128 ASCII digits"},
      {"seed 129 digits", profile_with(Changes{{"seed", "\"" + std::string(129, '7') + "\""}}),
       rpc + "seed must contain from 1 through 128 ASCII digits"},
      {"platform", profile_with(Changes{{"platform", "\"android\""}}),
       rpc + "platform must be macos, linux, or windows"},
      {"brand", profile_with(Changes{{"browser_brand", "\"edge\""}}), rpc + "browser_brand must be chromium or chrome"},
      {"version three parts", profile_with(Changes{{"browser_version", "\"150.0.7000\""}}),
       rpc + "browser_version must be a four-component Chromium version"},
      {"version empty part", profile_with(Changes{{"browser_version", "\"150..7000.1\""}}),
       rpc + "browser_version must be a four-component Chromium version"},
      {"ua with a tab",
       profile_with(Changes{{"user_agent", R"("Mozilla/5.0 (Windows NT 10.0)\tChrome/150.0.7000.10")"}}),
       rpc + "user_agent must match the configured platform and browser_version"},
      {"ua other platform", profile_with(Changes{{"user_agent", R"("Mozilla/5.0 (Macintosh) Chrome/150.0.7000.10")"}}),
       rpc + "user_agent must match the configured platform and browser_version"},
      {"ua other version", profile_with(Changes{{"user_agent", R"("Mozilla/5.0 (Windows NT 10.0) Chrome/150.0.0.0")"}}),
       rpc + "user_agent must match the configured platform and browser_version"},
      {"locale underscore", profile_with(Changes{{"locale", "\"de_DE\""}}),
       rpc + "locale must be a valid hyphenated BCP-47 identifier"},
      {"timezone", profile_with(Changes{{"timezone", "\"GMT\""}}),
       rpc + "timezone must be a known IANA timezone identifier"},
      {"network", profile_with(Changes{{"network_profile", "\"cable\""}}),
       rpc + "network_profile must be desktop, residential, datacenter, mobile, or slow"},
      {"cores", profile_with(Changes{{"hardware_concurrency", "65"}}),
       rpc + "hardware_concurrency must be from 2 through 64"},
      {"cores negative", profile_with(Changes{{"hardware_concurrency", "-4"}}),
       rpc + "hardware_concurrency must be an integer"},
      {"memory 0", profile_with(Changes{{"device_memory_gib", "0"}}),
       rpc + "device_memory_gib must be 1, 2, 4, 8, 16, or 32"},
      {"memory 64", profile_with(Changes{{"device_memory_gib", "64"}}),
       rpc + "device_memory_gib must be 1, 2, 4, 8, 16, or 32"},
      {"memory 6", profile_with(Changes{{"device_memory_gib", "6"}}),
       rpc + "device_memory_gib must be 1, 2, 4, 8, 16, or 32"},
      {"touch", profile_with(Changes{{"max_touch_points", "1"}}),
       rpc + "desktop fingerprint profiles require max_touch_points 0"},
      {"screen missing", profile_with(Changes{{"screen", std::nullopt}}), rpc + "screen is required"},
      {"screen null", profile_with(Changes{{"screen", "null"}}), rpc + "screen must be an object"},
      {"screen extra",
       profile_with(Changes{
           {"screen", R"({"width":1366,"height":768,"available_height":728,"device_scale_factor":1,"depth":24})"}}),
       "Capture: Fingerprint screen request contains unsupported field(s): depth"},
      {"screen string",
       profile_with(
           Changes{{"screen", R"({"width":1366,"height":"768","available_height":728,"device_scale_factor":1})"}}),
       rpc + "height must be an integer"},
      {"screen available above height",
       profile_with(
           Changes{{"screen", R"({"width":1366,"height":768,"available_height":769,"device_scale_factor":1})"}}),
       rpc + "screen dimensions, available height, or device scale factor are invalid"},
      {"screen scale 4",
       profile_with(
           Changes{{"screen", R"({"width":1366,"height":768,"available_height":728,"device_scale_factor":4})"}}),
       rpc + "screen dimensions, available height, or device scale factor are invalid"},
      {"graphics", profile_with(Changes{{"graphics_profile", "\"apple-m2\""}}),
       rpc + "graphics_profile is incompatible with platform"},
      {"quota", profile_with(Changes{{"storage_quota_bytes", "1073741823"}}),
       rpc + "storage_quota_bytes must be from 1 GiB through 2 TiB"},
      {"quota above", profile_with(Changes{{"storage_quota_bytes", "2199023255553"}}),
       rpc + "storage_quota_bytes must be from 1 GiB through 2 TiB"},
      {"canvas", profile_with(Changes{{"canvas_noise_mode", "\"random\""}}),
       rpc + "canvas_noise_mode must be native or deterministic"},
      {"audio", profile_with(Changes{{"audio_noise_mode", "false"}}), rpc + "audio_noise_mode must be a string"},
      {"overrides null", profile_with(Changes{{"overrides", "null"}}),
       rpc + "overrides must be an array of supported setting names"},
      {"overrides number", profile_with(Changes{{"overrides", "[\"audio\",1]"}}),
       rpc + "overrides must contain strings"},
      {"overrides unknown", profile_with(Changes{{"overrides", "[\"fonts\"]"}}),
       rpc + "Unknown fingerprint override: fonts"},
      {"locale mode", profile_with(Changes{{"locale_mode", "\"manual\""}}),
       rpc + "locale_mode must be automatic or custom"},
      {"chrome number", profile_with(Changes{{"chrome_version", "152"}}),
       rpc + "chrome_version must be a version string"},
      {"chrome five parts", profile_with(Changes{{"chrome_version", "\"1.2.3.4.5\""}}),
       rpc + "chrome_version must contain one to four numeric components"},
      {"chrome minus", profile_with(Changes{{"chrome_version", "\"-152\""}}),
       rpc + "chrome_version must contain one to four numeric components"},
      {"chrome overflow", profile_with(Changes{{"chrome_version", "\"4294967296\""}}),
       rpc + "chrome_version must contain one to four numeric components"},
      {"chrome empty", profile_with(Changes{{"chrome_version", "\"\""}}),
       rpc + "chrome_version must contain one to four numeric components"},
      {"follows without chrome", profile_with(Changes{{"chrome_version_follows_engine", "true"}}),
       rpc + "chrome_version_follows_engine must be a boolean with a Chrome identity"},
      {"follows not a boolean",
       profile_with(Changes{{"chrome_version", "\"152\""}, {"chrome_version_follows_engine", "1"}}),
       rpc + "chrome_version_follows_engine must be a boolean with a Chrome identity"},
  };
  for (const auto& c : cases) EXPECT_EQ(validated(c.profile), c.expected) << c.name;
}

TEST(FingerprintProfile, NormalisesToTheEngine) {
  using Changes = std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>;
  const std::string head =
      R"(ok: {"schema_version":1,"seed":"0042","platform":"windows","browser_brand":"chrome","browser_version":"156.0.8078.17",)"
      R"("user_agent":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.8078.17 Safari/537.36",)"
      R"("locale":"de-DE",)";
  const std::string middle =
      R"("timezone":"Europe/Berlin","network_profile":"residential","hardware_concurrency":4,"device_memory_gib":16,)"
      R"("max_touch_points":0,"screen":{"width":1366,"height":768,"available_height":728,"device_scale_factor":1},)"
      R"("graphics_profile":"intel-uhd-630","storage_quota_bytes":1073741824,"canvas_noise_mode":"native","audio_noise_mode":"deterministic")";
  struct Case {
    std::string name;
    Value profile;
    std::string expected;
  };
  const Case cases[] = {
      {"older engine version is raised", profile_with(Changes{}),
       head + R"("locale_mode":"automatic",)" + middle + "}"},
      {"chrome 152 equal to the browser version follows the engine",
       profile_with(Changes{{"browser_version", "\"152.0.0.0\""},
                            {"user_agent", R"("Windows NT 10.0 Chrome/152.0.0.0 x Chrome/152.0.0.0")"},
                            {"chrome_version", "\"152\""}}),
       ""},
      {"pinned chrome identity is kept",
       profile_with(Changes{{"chrome_version", "\"152.0.7977.83\""}, {"chrome_version_follows_engine", "false"}}),
       head + R"("locale_mode":"automatic",)" + middle +
           R"(,"chrome_version":"152.0.7977.83","chrome_version_follows_engine":false})"},
      {"chrome null writes neither key", profile_with(Changes{{"chrome_version", "null"}}),
       head + R"("locale_mode":"automatic",)" + middle + "}"},
      {"padded and without leading zeros", profile_with(Changes{{"chrome_version", "\"+0152.01\""}}),
       head + R"("locale_mode":"automatic",)" + middle +
           R"(,"chrome_version":"152.1.0.0","chrome_version_follows_engine":false})"},
      {"overrides sorted, identity dropped, custom locale",
       profile_with(Changes{{"overrides", R"(["locale","identity","audio","locale"])"}}),
       head + R"("locale_mode":"custom",)" + middle + R"(,"overrides":["audio","locale"]})"},
      {"empty overrides still mean custom", profile_with(Changes{{"overrides", "[]"}}),
       head + R"("locale_mode":"custom",)" + middle + R"(,"overrides":[]})"},
      {"explicit locale mode wins", profile_with(Changes{{"overrides", "[]"}, {"locale_mode", "\"automatic\""}}),
       head + R"("locale_mode":"automatic",)" + middle + R"(,"overrides":[]})"},
  };
  for (const auto& c : cases) {
    if (c.expected.empty()) continue;
    EXPECT_EQ(validated(c.profile), c.expected) << c.name;
  }
  // Both occurrences of the given version in the User-Agent move to the engine.
  auto follows = validate_fingerprint_profile(cases[1].profile, engine);
  ASSERT_TRUE(follows) << follows.error().render_for_stderr();
  EXPECT_EQ(follows->chrome_version, std::string(engine));
  EXPECT_EQ(follows->chrome_version_follows_engine, true);
  EXPECT_EQ(follows->user_agent, "Windows NT 10.0 Chrome/156.0.8078.17 x Chrome/156.0.8078.17");
  EXPECT_EQ(follows->browser_version, engine);
}

TEST(FingerprintProfile, WrittenProfilesValidateToThemselves) {
  using Changes = std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>;
  const Value inputs[] = {
      profile_with(Changes{}),
      profile_with(
          Changes{{"overrides", R"(["network","timezone","identity"])"}, {"chrome_version", "\"152.0.7977.83\""}}),
      profile_with(Changes{{"chrome_version", "\"150.0.7000.10\""}}),
  };
  for (const auto& input : inputs) {
    auto first = validate_fingerprint_profile(input, engine);
    ASSERT_TRUE(first) << first.error().render_for_stderr();
    auto second = validate_fingerprint_profile(fingerprint_profile_to_value(*first), engine);
    ASSERT_TRUE(second) << second.error().render_for_stderr();
    EXPECT_EQ(*second, *first);
    auto stored = parse_stored_fingerprint(builtin_fingerprint_json(*first));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->browser_version, engine_chromium_version());
  }
}

TEST(FingerprintProfile, StoredText) {
  auto r = parse_stored_fingerprint("{\"seed\":");
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::kind_name(r.error()) + ": " + r.error().render_for_stderr(),
            "Capture: Stored fingerprint profile is invalid JSON: EOF while parsing a value at line 1 column 8");
  r = parse_stored_fingerprint(" null ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::rpc("VALIDATION_FAILED", "fingerprint_profile must be an object or null", false));
}

TEST(FingerprintProfile, LocaleTags) {
  const std::pair<std::string_view, bool> cases[] = {
      {"en-US", true},  {"zh-Hant-TW", true},    {"es-419", true},     {"abcdefgh-x", true}, {"e", false},
      {"en_US", false}, {"en--US", false},       {"", false},          {"en-", false},       {"abcdefghi", false},
      {"12-US", false}, {"en-US1234XYZ", false}, {"en-\u00e9", false},
  };
  for (const auto& [tag, ok] : cases) EXPECT_EQ(is_valid_locale_tag(tag), ok) << tag;
}

TEST(FingerprintProfile, TimeZones) {
  const std::pair<std::string_view, bool> cases[] = {
      {"UTC", true},
      {"America/Los_Angeles", true},
      {"Etc/GMT+5", true},
      {"America/Argentina/Buenos_Aires", true},
      {"America/Ciudad_Juarez", true},  // newer than ICU's data, in the zone files
      {"America/Coyhaique", true},      // likewise
      {"US/Pacific-New", true},         // in ICU's data, no longer a zone file
      {"GMT", false},
      {"", false},
      {"/etc/passwd", false},
      {"America/../../etc/passwd", false},
      {"Europe/", false},
      {"Mars/Olympus_Mons", false},
      {"America/Los Angeles", false},
      {"utc", false},
  };
  for (const auto& [zone, ok] : cases) EXPECT_EQ(is_known_timezone(zone), ok) << zone;
  // Without zone files, ICU's data still knows the zones the built-in
  // profile uses, so the program cannot stop for lack of them.
  EXPECT_TRUE(is_known_timezone("America/Los_Angeles", "/nonexistent/zoneinfo"));
  EXPECT_FALSE(is_known_timezone("America/Ciudad_Juarez/x", "/nonexistent/zoneinfo"));
}

bool passes_lexical_rule(std::string_view z) {
  return z.find('/') != std::string_view::npos && z.front() != '/' && z.find("..") == std::string_view::npos &&
         z.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-_/") ==
             std::string_view::npos;
}

// Every zone name of ICU's data and every zone file that the lexical rule
// lets through is known.
TEST(FingerprintProfile, TimeZonesAgreeWithIcuAndTheZoneFiles) {
  UErrorCode status = U_ZERO_ERROR;
  UEnumeration* zones = ucal_openTimeZoneIDEnumeration(UCAL_ZONE_TYPE_ANY, nullptr, nullptr, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  int icu_count = 0;
  while (const char* id = uenum_next(zones, nullptr, &status)) {
    if (!passes_lexical_rule(id)) continue;
    ++icu_count;
    EXPECT_TRUE(is_known_timezone(id, "/nonexistent")) << id;
  }
  uenum_close(zones);
  EXPECT_GT(icu_count, 400);

  int file_count = 0;
  const std::filesystem::path root = "/usr/share/zoneinfo";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(root).string();
    if (!passes_lexical_rule(name)) continue;
    ++file_count;
    EXPECT_TRUE(is_known_timezone(name)) << name;
  }
  EXPECT_GT(file_count, 300);
}

// Checked against the sha256sum program.
TEST(FingerprintOracle, DerivedBytesMatchSha256) {
  auto hex = [](const std::array<std::uint8_t, 32>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  for (std::string_view domain : derivation_domains) {
    auto bytes = derive_fingerprint_bytes("0042", domain);
    ASSERT_TRUE(bytes);
    const auto expected =
        test_support::run_process({"sh", "-c", "printf 'ilvo.fingerprint.v1\\0%s\\0%s' \"$0\" \"$1\" | sha256sum",
                                   "0042", std::string(domain)})
            .out.substr(0, 64);
    EXPECT_EQ(hex(*bytes), expected) << domain;
  }
  auto unknown = derive_fingerprint_bytes("1", "canvas.v2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Error::rpc("VALIDATION_FAILED", "fingerprint derivation domain is not registered", false));
}

TEST(FingerprintBuiltIn, EngineVersionAndProfile) {
  EXPECT_EQ(engine_chromium_version(), "156.0.8078.17");
  EXPECT_EQ(engine_version_from_manifest(R"({"chromium":{"version":"1.2.3.4"}})"), "1.2.3.4");
  EXPECT_EQ(engine_version_from_manifest("{"),
            std::unexpected(std::string("the checked-in CEF build manifest must be valid JSON")));
  EXPECT_EQ(engine_version_from_manifest(R"({"chromium":{"version":156}})"),
            std::unexpected(std::string("the CEF build manifest must declare Chromium's version")));
  EXPECT_EQ(engine_version_from_manifest(R"({"cef":{}})"),
            std::unexpected(std::string("the CEF build manifest must declare Chromium's version")));

  EXPECT_EQ(
      builtin_fingerprint_json(builtin_fingerprint_profile()),
      R"({"schema_version":1,"seed":"12345","platform":"macos","browser_brand":"chromium","browser_version":"156.0.8078.17",)"
      R"("user_agent":"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.8078.17 Safari/537.36",)"
      R"("locale":"en-US","locale_mode":"automatic","timezone":"America/Los_Angeles","network_profile":"desktop",)"
      R"("hardware_concurrency":8,"device_memory_gib":8,"max_touch_points":0,)"
      R"("screen":{"width":1920,"height":1080,"available_height":985,"device_scale_factor":2},)"
      R"("graphics_profile":"apple-m2","storage_quota_bytes":107374182400,"canvas_noise_mode":"deterministic","audio_noise_mode":"deterministic"})");
  auto other = builtin_fingerprint_profile("157.0.1.2");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->user_agent.ends_with("Chrome/157.0.1.2 Safari/537.36"));
}

TEST(FingerprintBuiltIn, ChromeIdentityUpgrade) {
  struct Case {
    std::string_view profile;
    std::string_view expected;  // empty: unchanged
  };
  const Case cases[] = {
      {R"({"chrome_version":"152.0.7977.83","seed":"1"})",
       R"({"chrome_version":"156.0.8078.17","seed":"1","chrome_version_follows_engine":true})"},
      {R"({"chrome_version_follows_engine":"yes","chrome_version":"152.0.7977.83"})",
       R"({"chrome_version_follows_engine":true,"chrome_version":"156.0.8078.17"})"},
      {R"({"chrome_version":"152.0.7977.83","chrome_version_follows_engine":true})",
       R"({"chrome_version":"156.0.8078.17","chrome_version_follows_engine":true})"},
      {R"({"chrome_version":"152.0.7977.83","chrome_version_follows_engine":false})", ""},
      {R"({"chrome_version":"152.0.7977.84"})", ""},
      {R"({"chrome_version":" 152.0.7977.83"})", ""},
      {R"({"chrome_version":null})", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    auto object = kit::json::from_text<Value>(c.profile)->as_object();
    const bool changed = fingerprint_chrome_identity(object, engine);
    EXPECT_EQ(changed, !c.expected.empty()) << c.profile;
    EXPECT_EQ(kit::json::to_compact(Value(object)), c.expected.empty() ? c.profile : c.expected);
  }
}

TEST(FingerprintBuiltIn, ReducedUserAgentUpgrade) {
  const std::string mac =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
  const std::string win = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
  const std::string android = "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
  struct Case {
    std::string user_agent;
    std::string expected;
  };
  const Case cases[] = {
      {mac + "150.0.0.0 Safari/537.36", mac + "156.0.0.0 Safari/537.36"},
      {win + "150.0.0.0 Safari/537.36", win + "156.0.0.0 Safari/537.36"},
      {android + "99.0.0.0 Mobile Safari/537.36", android + "156.0.0.0 Mobile Safari/537.36"},
      {win + "150.0.0.0 Safari/537.36 Edg/150.0.0.0", win + "156.0.0.0 Safari/537.36 Edg/156.0.0.0"},
      {mac + "150.0.7000.10 Safari/537.36", ""},
      {mac + "150.0.0.0 Safari/537.36 Extra", ""},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/150.0.0.0 Safari/537.36", ""},
      {win + "150.0.0.0 Safari/537.36 Edg/151.0.0.0", ""},
      {mac + "x150.0.0.0 Safari/537.36", ""},
      {"Chrome/", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upgrade_reduced_user_agent(c.user_agent, "156.0.8078.17"), c.expected.empty() ? c.user_agent : c.expected)
        << c.user_agent;
  EXPECT_EQ(upgrade_reduced_user_agent(mac + "150.0.0.0 Safari/537.36", "157"), mac + "157.0.0.0 Safari/537.36");
}

}  // namespace
}  // namespace ilvo::models::fingerprint
