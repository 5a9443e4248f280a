/*
 * Filters and orders provider models, classes probe errors as transient or failed, and turns a
 * delegate profile into a checked configuration. The model filter and the error classifier
 * lower-case their input and then look for fixed substrings, so the word tables must stay lower
 * case. The functions share no mutable state and need no order of calls; refusals come back as
 * values that carry the provider kind or the offending field.
 */
#include "ilvo/host/model_filters.h"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include "kit/text/unicode.h"

namespace ilvo::host {
namespace {

// Matched whole, not as substrings: "gpt-5-codex" is dropped here, while a longer id such as
// "gpt-5-codex-mini" would pass this table.
constexpr std::array<std::string_view, 9> openai_excluded = {
    "gpt-5-codex",        "gpt-5.1-codex",       "gpt-5.2-codex",       "gpt-5-chat-latest",  "gpt-5.1-codex-max",
    "gpt-5.1-codex-mini", "gpt-5.1-chat-latest", "gpt-5.2-chat-latest", "gpt-5.3-chat-latest"};

constexpr std::array<std::string_view, 4> gemini_excluded = {"gemini-2.5-pro", "models/gemini-2.5-pro", "aqa",
                                                             "models/aqa"};

constexpr std::array<std::string_view, 24> excluded_words = {
    "audio",       "computer-use", "computer_use", "dall-e",   "deep-research",  "deep_research",
    "embed",       "guard",        "image",        "imagen",   "live",           "moderation",
    "nano-banana", "realtime",     "rerank",       "robotics", "search-preview", "sora",
    "speech",      "transcribe",   "tts",          "veo",      "video",          "whisper"};

constexpr std::array<std::string_view, 11> transient_words = {
    "429", "rate limit", "quota", "overloaded", "temporarily", "timeout", "timed out", "500", "502", "503", "504"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_one_of(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::find(words, text) != words.end();
}

bool blank(std::string_view text) { return kit::text::trim(text).empty(); }

}  // namespace

bool is_ilvo_candidate_model(ProviderKind kind, std::string_view model_id) {
  const std::string id = kit::text::to_ascii_lower(model_id);
  if (kind == ProviderKind::openai && is_one_of(id, openai_excluded)) return false;
  if (kind == ProviderKind::gemini && (is_one_of(id, gemini_excluded) || id.find("antigravity") != std::string::npos))
    return false;
  return !contains_any(id, excluded_words);
}

void sort_discovered_models(std::vector<DiscoveredModel>& models) {
  // Keys computed once: the Unicode lower-casing is the costly part.
  struct Keyed {
    std::string name;
    // Points into the caller's vector, which must not be resized or moved from until the sort has
    // finished comparing.
    DiscoveredModel* model;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(models.size());
  for (auto& m : models) keyed.push_back({kit::text::to_lower(m.display_name), &m});
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    const auto& x = *a.model;
    const auto& y = *b.model;
    // Present before absent, then larger first: negate into one ordering.
    const auto time = [](const DiscoveredModel& m) {
      // False sorts before true, so dated models lead. Complementing reverses the order without
      // overflow: of 5 and 9, ~9 is the smaller, so 9 comes first. Undated models all get 0 and
      // are ordered by name, then id.
      return std::pair{!m.created_at.has_value(), m.created_at ? ~*m.created_at : 0};
    };
    const auto tx = time(x);
    const auto ty = time(y);
    return std::tie(tx, a.name, x.id) < std::tie(ty, b.name, y.id);
  });
  std::vector<DiscoveredModel> sorted;
  sorted.reserve(models.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.model));
  models = std::move(sorted);
}

ProbeFailure classify_probe_error(std::string_view message) {
  return contains_any(kit::text::to_ascii_lower(message), transient_words) ? ProbeFailure::transient
                                                                           : ProbeFailure::failed;
}

std::string bound_probe_message(std::string_view message) { return kit::text::shorten(message, 1000); }

std::expected<std::string, RunError> required_api_key(const std::optional<std::string>& saved_key, ProviderKind kind) {
  // Trimming only tests for blankness; the key is returned exactly as saved.
  if (saved_key && !blank(*saved_key)) return *saved_key;
  return std::unexpected(RunError::missing_api_key(kind));
}

std::expected<DelegateModelConfig, DelegateConfigRefusal> delegate_config_values(
    const DelegateProfile& profile, std::string_view /*profile_name*/,
    const std::optional<std::string>& requested_model, const std::optional<std::string>& api_key) {
  using K = ProviderKind;
  using S = CapabilitySupport;
  const auto refuse = [](std::string field) { return std::unexpected(DelegateConfigRefusal{std::move(field)}); };

  DelegateModelConfig config;
  config.kind = profile.kind;
  config.api_key = api_key;

  // A blank requested model counts as none and falls back to the profile's; the field is refused
  // only when both are blank.
  std::string_view model = requested_model ? kit::text::trim(*requested_model) : std::string_view{};
  if (model.empty()) model = kit::text::trim(profile.model);
  if (model.empty()) return refuse("model");
  config.model = std::string(model);

  if (profile.base_url) {
    const auto trimmed = kit::text::trim(*profile.base_url);
    if (trimmed.empty()) return refuse("base_url");
    config.base_url = std::string(trimmed);
  } else if (profile.kind == K::openai_compatible) {
    return refuse("base_url");
  }

  // The range is checked on the 64-bit value, before narrowing, so an oversized limit is refused
  // rather than wrapped into range.
  const std::uint64_t turns = profile.turn_limit.value_or(delegate_default_turn_limit);
  if (turns < 1 || turns > delegate_max_turn_limit) return refuse("turn_limit");
  config.turn_limit = static_cast<std::uint32_t>(turns);

  // An absent limit passes, since an empty optional never equals 0; only an explicit zero is
  // refused.
  if (profile.max_image_pixels == 0u) return refuse("max_image_pixels");
  if (profile.max_image_long_edge == 0u) return refuse("max_image_long_edge");

  S derived = S::unknown;
  if (api_key && !blank(*api_key)) {
    switch (profile.kind) {
      case K::openai:
        derived = S::supported;
        break;
      case K::anthropic:
      case K::gemini:
      case K::ollama:
        derived = S::unknown;
        break;
      default:
        derived = S::unsupported;
        break;
    }
  } else {
    // Without a usable key only the kinds listed here go on; a newly added kind is refused until
    // it gets a case.
    switch (profile.kind) {
      case K::openai_compatible:
      case K::tarnel:
      case K::ilvo:
        derived = S::unsupported;
        break;
      case K::ollama:
        derived = S::unknown;
        break;
      default:
        return refuse("api_key");
    }
  }
  config.image_tool_results = profile.image_tool_results.value_or(derived);

  const auto long_edge = profile.max_image_long_edge;
  if (profile.kind == K::openai) {
    config.max_image_pixels = profile.max_image_pixels.value_or(delegate_default_max_image_pixels);
    config.max_image_long_edge = long_edge.value_or(delegate_default_max_image_long_edge);
  } else {
    config.max_image_pixels = profile.max_image_pixels;
    config.max_image_long_edge = long_edge;
  }

  // Support stated or derived for the profile's model says nothing about another one. With profile
  // model "a" and requested "b", supported drops to unknown and both limits are cleared; a
  // requested " A " still matches, as both sides are trimmed and compared without ASCII case.
  // Unsupported and unknown keep their limits.
  if (config.image_tool_results == S::supported &&
      (blank(profile.model) || !kit::text::ascii_iequal(config.model, kit::text::trim(profile.model)))) {
    config.image_tool_results = S::unknown;
    config.max_image_pixels.reset();
    config.max_image_long_edge.reset();
  }
  return config;
}

}  // namespace ilvo::host
