/*
 * Works out which base URL a provider connection uses and whether its settings are acceptable. The
 * stored URL, or the kind's default when that is blank, loses its trailing slashes and then goes
 * through one shared endpoint check, both in validation and when a request URL is built. Nothing
 * is remembered between calls, and building a request URL repeats the endpoint check but not the
 * name and model rules.
 */
#include "brask/config/connection.h"

#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "kit/text/unicode.h"
#include "kit/url/endpoint.h"

#ifndef BRASK_OPENAI_HOST
#error "the default provider hosts are build settings (brask/config/CMakeLists.txt)"
#endif

namespace brask::config {

namespace {

// Returning std::unexpected lets functions with different value types share this helper.
std::unexpected<ConfigError> fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return std::unexpected(
      ConfigError{.kind = ConfigError::Kind::invalid, .message = std::move(message), .cause = std::move(cause)});
}

bool blank(const std::optional<std::string>& text) { return !text || kit::text::trim(*text).empty(); }

// Only a text that is no URL passes on its cause. The plain_remote case leaves the switch for the
// last return, so every path yields an error.
std::expected<kit::url::Url, ConfigError> check_endpoint(std::string_view text) {
  auto url = kit::url::check_endpoint(text);
  if (url) return std::move(*url);
  switch (url.error().fault) {
    case kit::url::EndpointFault::not_a_url:
      return fail("Enter a valid endpoint URL.", std::move(url.error().cause));
    case kit::url::EndpointFault::disallowed:
      return fail("Use an HTTP or HTTPS endpoint without credentials, a query, or a fragment.");
    case kit::url::EndpointFault::plain_remote:
      break;
  }
  return fail("Remote endpoints require HTTPS. HTTP is available for local services.");
}

}  // namespace

// Each host macro must be a string literal, since it is joined to its neighbours at compile time.
// The views therefore stay valid for the whole run.
std::string_view default_base_url(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::openai:
    case ProviderKind::openai_decisions:
      return "https://" BRASK_OPENAI_HOST "/v1";
    case ProviderKind::openrouter:
      return "https://" BRASK_OPENROUTER_HOST "/api/v1";
    case ProviderKind::anthropic:
      return "https://" BRASK_ANTHROPIC_HOST "/v1";
    case ProviderKind::gemini:
      return "https://" BRASK_GEMINI_HOST "/v1beta";
    case ProviderKind::ollama:
      return "http://localhost:11434";
    case ProviderKind::qeth:
      return "https://" BRASK_MARDLE_HOST "/v1/pellow";
    case ProviderKind::openai_compatible:
    case ProviderKind::brask:
    case ProviderKind::tarnel:
      return {};
  }
  return {};
}

std::string_view Connection::effective_base_url() const {
  std::string_view url = blank(base_url) ? default_base_url(provider) : std::string_view(*base_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::expected<void, ConfigError> Connection::validate() const {
  if (kit::text::trim(name).empty()) return fail("Enter a provider connection name.");
  switch (provider) {
    case ProviderKind::openai_decisions:
      // An empty model id passes. Unlike the local kinds and qeth, this kind goes on to the
      // endpoint check below, as it may have its own base URL.
      if (!model_id.empty() && model_id != "gpt-6-luna") return fail("OpenAI Decisions currently supports gpt-6-luna.");
      break;
    case ProviderKind::brask:
    case ProviderKind::tarnel:
      // A stored base URL that is blank or only "/" characters counts as none.
      if (!effective_base_url().empty()) return fail("Brask runs models on this Mac and does not use an endpoint.");
      // Without a model id there is nothing to look up, so the catalogs are not touched.
      if (model_id.empty()) return {};
      if (provider == ProviderKind::brask) {
        if (auto row = local::models::manifest(model_id); !row) return std::unexpected(row.error());
      } else {
        if (auto row = decision::local::manifest(model_id); !row) return std::unexpected(row.error());
      }
      return {};
    case ProviderKind::qeth:
      // Tests the stored text itself, so "/" is refused here although the local kinds accept it.
      if (!blank(base_url)) return fail("Qeth uses Mardle's fixed HTTPS endpoint.");
      if (!model_id.empty() && model_id != "qeth-latest") return fail("Qeth currently supports the qeth-latest model.");
      return {};
    case ProviderKind::openai:
    case ProviderKind::openai_compatible:
    case ProviderKind::openrouter:
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
    case ProviderKind::ollama:
      break;
  }
  if (auto checked = check_endpoint(effective_base_url()); !checked) return std::unexpected(checked.error());
  return {};
}

std::expected<std::string, ConfigError> Connection::request_base_url() const {
  auto url = check_endpoint(effective_base_url());
  if (!url) return std::unexpected(url.error());
  // Slashes are stripped again because writing out a parsed URL can add one after the host.
  std::string href = url->href();
  while (href.ends_with('/')) href.pop_back();
  return href;
}

}  // namespace brask::config
