// The fingerprint profile a browser or session profile presents to web pages
// (format ilvo.fingerprint.v1, schema_version 1), stored as JSON text in the
// `fingerprint_profile_json` columns. Every reader and writer passes it
// through `validate_fingerprint_profile`, which checks the rules in a fixed
// order (the first failure wins) and normalises: overrides sorted without
// duplicates, locale_mode defaulted, chrome_version padded to four numbers,
// and the identity brought to the running engine's version.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/error.h"
#include "kit/json/json.h"

namespace ilvo::models::fingerprint {

enum class Platform : std::uint8_t { macos, linux, windows };
enum class BrowserBrand : std::uint8_t { chromium, chrome };
enum class NetworkProfile : std::uint8_t { desktop, residential, datacenter, mobile, slow };
enum class NoiseMode : std::uint8_t { deterministic, native };

struct Screen {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t available_height = 0;
  std::uint64_t device_scale_factor = 0;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// A validated profile: only `validate_fingerprint_profile` makes one, so every
// value satisfies the rules.
struct FingerprintProfile {
  std::uint64_t schema_version = 1;
  std::string seed;
  Platform platform = Platform::macos;
  BrowserBrand browser_brand = BrowserBrand::chromium;
  std::string browser_version;
  std::string user_agent;
  std::string locale;
  std::string locale_mode;  // "automatic" or "custom"
  std::string timezone;
  NetworkProfile network_profile = NetworkProfile::desktop;
  std::uint64_t hardware_concurrency = 0;
  std::uint64_t device_memory_gib = 0;
  std::uint64_t max_touch_points = 0;
  Screen screen;
  std::string graphics_profile;
  std::uint64_t storage_quota_bytes = 0;
  NoiseMode canvas_noise_mode = NoiseMode::native;
  NoiseMode audio_noise_mode = NoiseMode::native;
  std::optional<std::string> chrome_version;
  // Set exactly when chrome_version is.
  std::optional<bool> chrome_version_follows_engine;
  std::optional<std::vector<std::string>> overrides;  // sorted, no duplicates
  friend bool operator==(const FingerprintProfile&, const FingerprintProfile&) = default;
};

// The seed derivation domains.
inline constexpr std::array<std::string_view, 6> derivation_domains{
    "canvas.v1", "webgpu.v1", "hardware.v1", "network.rtt.v1", "client_rects.v1", "audio.buffer.v1"};

// Checks and normalises a parsed profile for the given engine version.
// Failures are Rpc VALIDATION_FAILED (not retryable), except unsupported keys,
// which are Capture. The input is not changed.
Result<FingerprintProfile> validate_fingerprint_profile(const kit::json::Value& value, std::string_view engine_version);
// The same for the running engine (engine_chromium_version).
Result<FingerprintProfile> validate_fingerprint_value(const kit::json::Value& value);
// Parses stored text, then validates it; text that is not JSON gives Capture
// "Stored fingerprint profile is invalid JSON: " and the reader's text.
Result<FingerprintProfile> parse_stored_fingerprint(std::string_view text);

kit::json::Value fingerprint_profile_to_value(const FingerprintProfile& profile);
// The compact text stored in `fingerprint_profile_json`.
std::string builtin_fingerprint_json(const FingerprintProfile& profile);

// Hyphen-separated pieces: 2 to 8 ASCII letters, then pieces of 1 to 8 ASCII
// letters or digits (en-US, zh-Hant-TW).
bool is_valid_locale_tag(std::string_view text);
// "UTC", or an Area/Location name of ASCII letters, digits, '+', '-', '_'
// and '/' (no leading '/', no "..") that ICU's time-zone data knows as a
// system zone or that names a regular file under the zoneinfo folder.
bool is_known_timezone(std::string_view text);
bool is_known_timezone(std::string_view text, const std::filesystem::path& zoneinfo);

// SHA-256 of "ilvo.fingerprint.v1" NUL seed NUL domain, for a registered domain.
Result<std::array<std::uint8_t, 32>> derive_fingerprint_bytes(std::string_view seed, std::string_view domain);

}  // namespace ilvo::models::fingerprint

template <>
inline constexpr auto kit::json::enumeration<ilvo::models::fingerprint::Platform> =
    kit::json::Enum<ilvo::models::fingerprint::Platform, 3>{
        "Platform",
        {{{"macos", ilvo::models::fingerprint::Platform::macos},
          {"linux", ilvo::models::fingerprint::Platform::linux},
          {"windows", ilvo::models::fingerprint::Platform::windows}}}};
template <>
inline constexpr auto kit::json::enumeration<ilvo::models::fingerprint::BrowserBrand> =
    kit::json::Enum<ilvo::models::fingerprint::BrowserBrand, 2>{
        "BrowserBrand",
        {{{"chromium", ilvo::models::fingerprint::BrowserBrand::chromium},
          {"chrome", ilvo::models::fingerprint::BrowserBrand::chrome}}}};
template <>
inline constexpr auto kit::json::enumeration<ilvo::models::fingerprint::NetworkProfile> =
    kit::json::Enum<ilvo::models::fingerprint::NetworkProfile, 5>{
        "NetworkProfile",
        {{{"desktop", ilvo::models::fingerprint::NetworkProfile::desktop},
          {"residential", ilvo::models::fingerprint::NetworkProfile::residential},
          {"datacenter", ilvo::models::fingerprint::NetworkProfile::datacenter},
          {"mobile", ilvo::models::fingerprint::NetworkProfile::mobile},
          {"slow", ilvo::models::fingerprint::NetworkProfile::slow}}}};
template <>
inline constexpr auto kit::json::enumeration<ilvo::models::fingerprint::NoiseMode> =
    kit::json::Enum<ilvo::models::fingerprint::NoiseMode, 2>{
        "NoiseMode",
        {{{"deterministic", ilvo::models::fingerprint::NoiseMode::deterministic},
          {"native", ilvo::models::fingerprint::NoiseMode::native}}}};

template <>
inline constexpr auto kit::json::record<ilvo::models::fingerprint::Screen> = [] {
  using namespace kit::json;
  using ilvo::models::fingerprint::Screen;
  return Record{"Screen",
                deny_unknown,
                field("width", &Screen::width),
                field("height", &Screen::height),
                field("available_height", &Screen::available_height),
                field("device_scale_factor", &Screen::device_scale_factor)};
}();

// The written form, in key order; chrome_version and its flag, and overrides,
// only when present.
template <>
inline constexpr auto kit::json::record<ilvo::models::fingerprint::FingerprintProfile> = [] {
  using namespace kit::json;
  using P = ilvo::models::fingerprint::FingerprintProfile;
  return Record{"FingerprintProfile",
                deny_unknown,
                field("schema_version", &P::schema_version),
                field("seed", &P::seed),
                field("platform", &P::platform),
                field("browser_brand", &P::browser_brand),
                field("browser_version", &P::browser_version),
                field("user_agent", &P::user_agent),
                field("locale", &P::locale),
                field("locale_mode", &P::locale_mode),
                field("timezone", &P::timezone),
                field("network_profile", &P::network_profile),
                field("hardware_concurrency", &P::hardware_concurrency),
                field("device_memory_gib", &P::device_memory_gib),
                field("max_touch_points", &P::max_touch_points),
                field("screen", &P::screen),
                field("graphics_profile", &P::graphics_profile),
                field("storage_quota_bytes", &P::storage_quota_bytes),
                field("canvas_noise_mode", &P::canvas_noise_mode),
                field("audio_noise_mode", &P::audio_noise_mode),
                optional("chrome_version", &P::chrome_version, omit_when_absent),
                optional("chrome_version_follows_engine", &P::chrome_version_follows_engine, omit_when_absent),
                optional("overrides", &P::overrides, omit_when_absent)};
}();
