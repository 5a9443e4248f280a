#include "ilvo/models/fingerprint/profile.h"

#include <sys/stat.h>
#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>

#include <openssl/evp.h>

#include "ilvo/models/fingerprint/builtin.h"
#include "ilvo/models/json_fields.h"
#include "kit/text/replace.h"

namespace ilvo::models::fingerprint {
namespace {

using kit::json::Object;
using kit::json::Value;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error::rpc("VALIDATION_FAILED", std::move(message), false));
}

constexpr std::array<std::string_view, 21> profile_keys{"schema_version",
                                                        "seed",
                                                        "platform",
                                                        "browser_brand",
                                                        "browser_version",
                                                        "user_agent",
                                                        "locale",
                                                        "locale_mode",
                                                        "timezone",
                                                        "network_profile",
                                                        "hardware_concurrency",
                                                        "device_memory_gib",
                                                        "max_touch_points",
                                                        "screen",
                                                        "graphics_profile",
                                                        "storage_quota_bytes",
                                                        "canvas_noise_mode",
                                                        "audio_noise_mode",
                                                        "chrome_version",
                                                        "chrome_version_follows_engine",
                                                        "overrides"};
constexpr std::array<std::string_view, 4> screen_keys{"width", "height", "available_height", "device_scale_factor"};
constexpr std::array<std::string_view, 7> override_names{
    "timezone", "graphics", "device_surfaces", "hardware_concurrency", "audio", "locale", "network"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Reads the members of one profile object in the validator's words.
class Fields {
 public:
  explicit Fields(const Object& o) : o_(o) {}

  Result<std::uint64_t> integer(std::string_view key) const { return integer_in(o_, key); }

  static Result<std::uint64_t> integer_in(const Object& o, std::string_view key) {
    const Value* v = o.find(key);
    const kit::json::Number* n = v ? v->if_number() : nullptr;
    if (!n || !n->is_u64()) return invalid(std::string(key) + " must be an integer");
    return n->u64();
  }

  Result<std::string> text(std::string_view key) const {
    const Value* v = o_.find(key);
    if (!v || !v->is_string()) return invalid(std::string(key) + " must be a string");
    return v->as_string();
  }

  // A required text that must be one of `words`.
  template <std::size_t N>
  Result<std::string> word(std::string_view key, const std::array<std::string_view, N>& words,
                           std::string_view message) const {
    auto t = text(key);
    if (!t) return t;
    if (std::find(words.begin(), words.end(), *t) == words.end()) return invalid(std::string(message));
    return t;
  }

  const Value* find(std::string_view key) const { return o_.find(key); }

 private:
  const Object& o_;
};

template <class E>
E enum_of(std::string_view word) {
  return *kit::json::enumeration<E>.find(word);
}

// One to four dot-separated u32 numbers (one leading '+' each), padded to four.
std::optional<std::string> normalize_chrome_version(std::string_view text) {
  const auto pieces = split(text, '.');
  if (pieces.size() > 4) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t n = 0;
    if (i < pieces.size()) {
      std::string_view p = pieces[i];
      if (p.starts_with('+')) p.remove_prefix(1);
      if (p.empty() || !all_digits(p)) return std::nullopt;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
    }
    if (i) out += '.';
    out += std::to_string(n);
  }
  return out;
}

std::string_view platform_token(Platform p) {
  switch (p) {
    case Platform::macos:
      return "Macintosh";
    case Platform::linux:
      return "X11; Linux";
    case Platform::windows:
      break;
  }
  return "Windows NT";
}

bool graphics_fits(Platform p, std::string_view g) {
  if (g == "native") return true;
  if (p == Platform::macos) return g == "apple-m2";
  return g == "intel-uhd-630" || g == "nvidia-rtx-3060";
}

bool icu_knows_zone(std::string_view id) {
  std::u16string wide(id.begin(), id.end());  // ASCII only, checked by the caller
  UChar canonical[128];
  UBool is_system = false;
  UErrorCode status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), canonical,
                              128, &is_system, &status);
  return U_SUCCESS(status) && is_system;
}

}  // namespace

bool is_valid_locale_tag(std::string_view text) {
  const auto pieces = split(text, '-');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view p = pieces[i];
    const std::size_t min = i == 0 ? 2 : 1;
    if (p.size() < min || p.size() > 8) return false;
    for (char c : p)
      if (!is_ascii_letter(c) && (i == 0 || !is_ascii_digit(c))) return false;
  }
  return true;
}

bool is_known_timezone(std::string_view text) { return is_known_timezone(text, "/usr/share/zoneinfo"); }

bool is_known_timezone(std::string_view text, const std::filesystem::path& zoneinfo) {
  if (text == "UTC") return true;
  if (text.empty() || text.front() == '/' || text.find("..") != std::string_view::npos ||
      text.find('/') == std::string_view::npos)
    return false;
  for (char c : text)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '_' && c != '/') return false;
  if (icu_knows_zone(text)) return true;
  struct stat st {};
  return ::stat((zoneinfo / std::string(text)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::array<std::uint8_t, 32>> derive_fingerprint_bytes(std::string_view seed, std::string_view domain) {
  if (std::find(derivation_domains.begin(), derivation_domains.end(), domain) == derivation_domains.end())
    return invalid("fingerprint derivation domain is not registered");
  std::string input = "ilvo.fingerprint.v1";
  input += '\0';
  input += seed;
  input += '\0';
  input += domain;
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    return std::unexpected(Error::message("Could not derive fingerprint bytes"));
  return out;
}

Result<FingerprintProfile> validate_fingerprint_profile(const Value& value, std::string_view engine_version) {
  const Object* object = value.if_object();
  if (!object) return invalid("fingerprint_profile must be an object or null");
  if (auto ok = reject_unsupported_fields(*object, profile_keys, "Fingerprint profile"); !ok)
    return std::unexpected(ok.error());
  const Fields f(*object);
  FingerprintProfile p;

#define ILVO_TRY(target, expr)                              \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                                \
  } while (false)

  ILVO_TRY(p.schema_version, f.integer("schema_version"));
  if (p.schema_version != 1) return invalid("schema_version must be 1");

  ILVO_TRY(p.seed, f.text("seed"));
  if (p.seed.empty() || p.seed.size() > 128 || !all_digits(p.seed))
    return invalid("seed must contain from 1 through 128 ASCII digits");

  std::string word;
  ILVO_TRY(word,
           f.word("platform", kit::json::enumeration<Platform>.names(), "platform must be macos, linux, or windows"));
  p.platform = enum_of<Platform>(word);
  ILVO_TRY(word, f.word("browser_brand", kit::json::enumeration<BrowserBrand>.names(),
                        "browser_brand must be chromium or chrome"));
  p.browser_brand = enum_of<BrowserBrand>(word);

  ILVO_TRY(p.browser_version, f.text("browser_version"));
  const auto version_pieces = split(p.browser_version, '.');
  if (version_pieces.size() != 4 ||
      std::any_of(version_pieces.begin(), version_pieces.end(),
                  [](std::string_view piece) { return piece.empty() || !all_digits(piece); }))
    return invalid("browser_version must be a four-component Chromium version");

  ILVO_TRY(p.user_agent, f.text("user_agent"));
  const bool controls = std::any_of(p.user_agent.begin(), p.user_agent.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (p.user_agent.empty() || controls || p.user_agent.find(platform_token(p.platform)) == std::string::npos ||
      p.user_agent.find("Chrome/" + p.browser_version) == std::string::npos)
    return invalid("user_agent must match the configured platform and browser_version");

  ILVO_TRY(p.locale, f.text("locale"));
  if (!is_valid_locale_tag(p.locale)) return invalid("locale must be a valid hyphenated BCP-47 identifier");

  ILVO_TRY(p.timezone, f.text("timezone"));
  if (!is_known_timezone(p.timezone)) return invalid("timezone must be a known IANA timezone identifier");

  ILVO_TRY(word, f.word("network_profile", kit::json::enumeration<NetworkProfile>.names(),
                        "network_profile must be desktop, residential, datacenter, mobile, or slow"));
  p.network_profile = enum_of<NetworkProfile>(word);

  ILVO_TRY(p.hardware_concurrency, f.integer("hardware_concurrency"));
  if (p.hardware_concurrency < 2 || p.hardware_concurrency > 64)
    return invalid("hardware_concurrency must be from 2 through 64");
  ILVO_TRY(p.device_memory_gib, f.integer("device_memory_gib"));
  if (p.device_memory_gib == 0 || p.device_memory_gib > 32 || (p.device_memory_gib & (p.device_memory_gib - 1)))
    return invalid("device_memory_gib must be 1, 2, 4, 8, 16, or 32");
  ILVO_TRY(p.max_touch_points, f.integer("max_touch_points"));
  if (p.max_touch_points != 0) return invalid("desktop fingerprint profiles require max_touch_points 0");

  const Value* screen = f.find("screen");
  if (!screen) return invalid("screen is required");
  if (!screen->is_object()) return invalid("screen must be an object");
  if (auto ok = reject_unsupported_fields(screen->as_object(), screen_keys, "Fingerprint screen"); !ok)
    return std::unexpected(ok.error());
  const Object& s = screen->as_object();
  ILVO_TRY(p.screen.width, Fields::integer_in(s, "width"));
  ILVO_TRY(p.screen.height, Fields::integer_in(s, "height"));
  ILVO_TRY(p.screen.available_height, Fields::integer_in(s, "available_height"));
  ILVO_TRY(p.screen.device_scale_factor, Fields::integer_in(s, "device_scale_factor"));
  const Screen& sc = p.screen;
  if (sc.width < 800 || sc.width > 16384 || sc.height < 600 || sc.height > 16384 || sc.available_height < 480 ||
      sc.available_height > sc.height || sc.device_scale_factor < 1 || sc.device_scale_factor > 3)
    return invalid("screen dimensions, available height, or device scale factor are invalid");

  ILVO_TRY(p.graphics_profile, f.text("graphics_profile"));
  if (!graphics_fits(p.platform, p.graphics_profile)) return invalid("graphics_profile is incompatible with platform");

  ILVO_TRY(p.storage_quota_bytes, f.integer("storage_quota_bytes"));
  if (p.storage_quota_bytes < (std::uint64_t{1} << 30) || p.storage_quota_bytes > (std::uint64_t{1} << 41))
    return invalid("storage_quota_bytes must be from 1 GiB through 2 TiB");

  for (auto [key, target] :
       {std::pair{"canvas_noise_mode", &p.canvas_noise_mode}, std::pair{"audio_noise_mode", &p.audio_noise_mode}}) {
    ILVO_TRY(word, f.word(key, kit::json::enumeration<NoiseMode>.names(),
                          std::string(key) + " must be native or deterministic"));
    *target = enum_of<NoiseMode>(word);
  }

  const Value* overrides = f.find("overrides");
  if (overrides) {
    const kit::json::Array* items = overrides->if_array();
    if (!items) return invalid("overrides must be an array of supported setting names");
    std::vector<std::string> kept;
    for (const Value& item : *items) {
      if (!item.is_string()) return invalid("overrides must contain strings");
      const std::string& name = item.as_string();
      if (name == "identity") continue;
      if (std::find(override_names.begin(), override_names.end(), name) == override_names.end())
        return invalid("Unknown fingerprint override: " + name);
      kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    p.overrides = std::move(kept);
  }

  if (const Value* mode = f.find("locale_mode")) {
    if (!mode->is_string() || (mode->as_string() != "automatic" && mode->as_string() != "custom"))
      return invalid("locale_mode must be automatic or custom");
    p.locale_mode = mode->as_string();
  } else {
    p.locale_mode = overrides ? "custom" : "automatic";
  }

  if (const Value* chrome = f.find("chrome_version"); chrome && !chrome->is_null()) {
    if (!chrome->is_string()) return invalid("chrome_version must be a version string");
    p.chrome_version = normalize_chrome_version(chrome->as_string());
    if (!p.chrome_version) return invalid("chrome_version must contain one to four numeric components");
  }
  if (const Value* follows = f.find("chrome_version_follows_engine")) {
    if (!follows->is_bool() || !p.chrome_version)
      return invalid("chrome_version_follows_engine must be a boolean with a Chrome identity");
    p.chrome_version_follows_engine = follows->as_bool();
  } else if (p.chrome_version) {
    p.chrome_version_follows_engine = *p.chrome_version == p.browser_version;
  }
#undef ILVO_TRY

  // A stored profile always presents the running engine; a pinned Chrome
  // identity survives only where it does not follow the engine.
  if (p.chrome_version_follows_engine.value_or(false)) p.chrome_version = std::string(engine_version);
  kit::text::replace_all(p.user_agent, "Chrome/" + p.browser_version, "Chrome/" + std::string(engine_version));
  p.browser_version = std::string(engine_version);

  if (p.canvas_noise_mode == NoiseMode::deterministic)
    if (auto ok = derive_fingerprint_bytes(p.seed, "canvas.v1"); !ok) return std::unexpected(ok.error());
  if (p.audio_noise_mode == NoiseMode::deterministic)
    if (auto ok = derive_fingerprint_bytes(p.seed, "audio.buffer.v1"); !ok) return std::unexpected(ok.error());
  return p;
}

Result<FingerprintProfile> validate_fingerprint_value(const Value& value) {
  return validate_fingerprint_profile(value, engine_chromium_version());
}

Result<FingerprintProfile> parse_stored_fingerprint(std::string_view text) {
  auto value = kit::json::from_text<Value>(text);
  if (!value)
    return std::unexpected(Error::message("Stored fingerprint profile is invalid JSON: " + value.error().to_string()));
  return validate_fingerprint_value(*value);
}

Value fingerprint_profile_to_value(const FingerprintProfile& profile) { return kit::json::to_value(profile); }

std::string builtin_fingerprint_json(const FingerprintProfile& profile) { return kit::json::to_text(profile); }

}  // namespace ilvo::models::fingerprint
