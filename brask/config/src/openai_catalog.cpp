/*
 * Reads the reviewed OpenAI section of the provider catalog, checks it and answers metadata
 * look-ups by model id. load_openai_catalog parses and checks the text it is given and reports
 * problems as errors. openai_metadata runs it once on the bundled text and keeps the result; there
 * a failure goes to fail_builtin_catalog, not to the caller.
 */
#include "brask/config/openai_catalog.h"

#include <algorithm>
#include <array>

#include "brask/config/catalog_texts.h"
#include "kit/json/json.h"

namespace brask::provider {

namespace {

using config::ConfigError;

// A catalog that uses a word absent from these two lists is rejected as a whole, so a new effort
// or speed has to be added here as well.
constexpr std::array<std::string_view, 6> kEfforts = {"none", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 3> kSpeeds = {"flex", "standard", "priority"};

template <class List>
bool contains(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool supported(const OpenAIModelMetadata& m) {
  // The default speed must come from the model's own list, not merely from the known words.
  if (m.display_name.empty() || m.speeds.empty() || !contains(m.speeds, m.default_speed)) return false;
  for (const auto& e : m.reasoning_efforts)
    if (!contains(kEfforts, e)) return false;
  for (const auto& s : m.speeds)
    if (!contains(kSpeeds, s)) return false;
  // The default and the effort list go together: no default is valid only with an empty list. With
  // efforts low and high, a default of medium fails although it is a known word.
  if (!m.default_reasoning) return m.reasoning_efforts.empty();
  return contains(m.reasoning_efforts, *m.default_reasoning);
}

std::unexpected<ConfigError> invalid(std::string cause) {
  return std::unexpected(ConfigError{.kind = ConfigError::Kind::invalid,
                                     .message = "Invalid bundled OpenAI model catalog",
                                     .cause = std::move(cause)});
}

}  // namespace

// The provider catalog as this reader sees it: every key but
// `reviewed_openai` is skipped (its syntax still checked).
namespace detail {
struct ProviderCatalogDocument {
  std::optional<OpenAIModelCatalog> reviewed_openai;
};
}  // namespace detail

}  // namespace brask::provider

// The specialization has to stand outside brask::provider and ahead of load_openai_catalog, whose
// from_text call uses it.
template <>
inline constexpr auto kit::json::record<brask::provider::detail::ProviderCatalogDocument> = [] {
  using namespace kit::json;
  using D = brask::provider::detail::ProviderCatalogDocument;
  return Record{"ProviderCatalog", object_only, field("reviewed_openai", &D::reviewed_openai)};
}();

namespace brask::provider {

std::expected<OpenAIModelCatalog, ConfigError> load_openai_catalog(std::string_view text) {
  auto document = kit::json::from_text<detail::ProviderCatalogDocument>(text);
  if (!document) return invalid(document.error().to_string());
  // An absent or null section reads as null would.
  if (!document->reviewed_openai) return invalid("invalid type: null, expected struct OpenAIModelCatalog");
  OpenAIModelCatalog* catalog = &*document->reviewed_openai;
  // Only schema version 1 is accepted, and a revision of zero counts as invalid.
  if (catalog->schema_version != 1 || catalog->revision == 0 || catalog->models.empty())
    return invalid("Unsupported or empty OpenAI model catalog");
  // One unsupported model rejects the whole catalog, so look-ups never work on a partly checked
  // one.
  for (const auto& [id, model] : catalog->models)
    if (!supported(model)) return invalid("Model defaults must be supported capabilities");
  return std::move(*catalog);
}

// Gives null for an id the catalog lacks. Any other pointer stays valid until the process ends, so
// callers may keep it.
const OpenAIModelMetadata* openai_metadata(std::string_view model_id) {
  // Built on first use, never freed; read without locking afterwards.
  static const OpenAIModelCatalog* const catalog = [] {
    auto loaded = load_openai_catalog(catalogs::provider_catalog_text());
    // This call must not return, because the next statement dereferences loaded.
    if (!loaded) catalogs::fail_builtin_catalog(loaded.error().to_string());
    return new OpenAIModelCatalog(std::move(*loaded));
  }();
  const auto it = catalog->models.find(std::string(model_id));
  return it == catalog->models.end() ? nullptr : &it->second;
}

}  // namespace brask::provider
