#include "ilvo/models/fingerprint/builtin.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ilvo/models/build_inputs.h"
#include "kit/json/json.h"
#include "kit/text/replace.h"
#include "kit/text/unicode.h"

namespace ilvo::models::fingerprint {
namespace {

// Only a defective build gets here: the manifest and the built-in profile
// are part of the program.
[[noreturn]] void stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

struct ReducedForm {
  std::string_view prefix;
  std::string_view suffix;
  bool edge = false;  // the suffix is followed by the major and ".0.0.0"
};
constexpr ReducedForm reduced_forms[] = {
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) ", " Safari/537.36"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) ", " Safari/537.36"},
    {"Mozilla/5.0 (Linux; Android 10; K) ", " Mobile Safari/537.36"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) ", " Safari/537.36 Edg/", true},
};

std::string build_form(const ReducedForm& f, std::string_view major) {
  std::string out(f.prefix);
  out += "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
  out += major;
  out += ".0.0.0";
  out += f.suffix;
  if (f.edge) {
    out += major;
    out += ".0.0.0";
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> engine_version_from_manifest(std::string_view manifest) {
  auto value = kit::json::from_text<kit::json::Value>(manifest);
  if (!value) return std::unexpected("the checked-in CEF build manifest must be valid JSON");
  const kit::json::Value* chromium = value->find("chromium");
  const kit::json::Value* version = chromium ? chromium->find("version") : nullptr;
  if (!version || !version->is_string())
    return std::unexpected("the CEF build manifest must declare Chromium's version");
  return version->as_string();
}

const std::string& engine_chromium_version() {
  static const std::string version = [] {
    auto v = engine_version_from_manifest(build_inputs::engine_manifest_json());
    if (!v) stop(v.error());
    return *v;
  }();
  return version;
}

Result<FingerprintProfile> builtin_fingerprint_profile(std::string_view engine_version) {
  using kit::json::Number;
  using kit::json::Object;
  using kit::json::Value;
  const std::string version(engine_version);
  auto n = [](std::uint64_t v) { return Value(Number::from_u64(v)); };
  const Value profile(Object{
      {"schema_version", n(1)},
      {"seed", Value("12345")},
      {"platform", Value("macos")},
      {"browser_brand", Value("chromium")},
      {"browser_version", Value(version)},
      {"user_agent", Value("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                           "Chrome/" +
                           version + " Safari/537.36")},
      {"locale", Value("en-US")},
      {"timezone", Value("America/Los_Angeles")},
      {"network_profile", Value("desktop")},
      {"hardware_concurrency", n(8)},
      {"device_memory_gib", n(8)},
      {"max_touch_points", n(0)},
      {"screen",
       Value(Object{
           {"width", n(1920)}, {"height", n(1080)}, {"available_height", n(985)}, {"device_scale_factor", n(2)}})},
      {"graphics_profile", Value("apple-m2")},
      {"storage_quota_bytes", n(107374182400)},
      {"canvas_noise_mode", Value("deterministic")},
      {"audio_noise_mode", Value("deterministic")},
  });
  return validate_fingerprint_profile(profile, engine_version);
}

FingerprintProfile builtin_fingerprint_profile() {
  auto profile = builtin_fingerprint_profile(engine_chromium_version());
  if (!profile) stop("the built-in compatibility fingerprint profile must be valid");
  return std::move(*profile);
}

bool fingerprint_chrome_identity(kit::json::Object& profile) {
  return fingerprint_chrome_identity(profile, engine_chromium_version());
}

bool fingerprint_chrome_identity(kit::json::Object& profile, std::string_view engine_version) {
  const kit::json::Value* chrome = profile.find("chrome_version");
  if (!chrome || !chrome->is_string() || chrome->as_string() != previous_chrome_identity) return false;
  const kit::json::Value* follows = profile.find("chrome_version_follows_engine");
  if (follows && follows->is_bool() && !follows->as_bool()) return false;
  profile.insert_or_assign("chrome_version", kit::json::Value(std::string(engine_version)));
  profile.insert_or_assign("chrome_version_follows_engine", kit::json::Value(true));
  return true;
}

std::string upgrade_reduced_user_agent(std::string_view user_agent, std::string_view version) {
  const std::string unchanged(user_agent);
  constexpr std::string_view chrome = "Chrome/";
  const std::size_t at = user_agent.find(chrome);
  if (at == std::string_view::npos) return unchanged;
  std::string_view after = user_agent.substr(at + chrome.size());
  after = after.substr(0, after.find(chrome));
  const auto words = kit::text::split_white_space(after);
  if (words.empty()) return unchanged;
  const std::string_view token = words.front();

  // Reduced: <major>.0.0.0 with a non-empty all-digit major.
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.substr(dot) != ".0.0.0") return unchanged;
  const std::string major(token.substr(0, dot));
  if (major.empty() || major.find_first_not_of("0123456789") != std::string::npos) return unchanged;

  const std::string new_major(version.substr(0, version.find('.')));
  bool preset = false;
  for (const auto& form : reduced_forms) preset = preset || build_form(form, major) == user_agent;
  if (!preset) return unchanged;

  std::string out = unchanged;
  kit::text::replace_all(out, "Chrome/" + major + ".0.0.0", "Chrome/" + new_major + ".0.0.0");
  kit::text::replace_all(out, "Edg/" + major + ".0.0.0", "Edg/" + new_major + ".0.0.0");
  return out;
}

}  // namespace ilvo::models::fingerprint
