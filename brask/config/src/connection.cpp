#include "brask/config/connection.h"

#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "kit/text/unicode.h"
#include "kit/url/url.h"

#ifndef BRASK_OPENAI_HOST
#error "the default provider hosts are build settings (brask/config/CMakeLists.txt)"
#endif

namespace brask::config {

namespace {

using Kind = ConfigError::Kind;

std::unexpected<ConfigError> fail(Kind kind) { return std::unexpected(ConfigError{.kind = kind}); }

bool blank(const std::optional<std::string>& text) { return !text || kit::text::trim(*text).empty(); }

std::expected<void, ConfigError> check_endpoint(std::string_view text) {
  auto url = kit::url::parse(text);
  if (!url) return std::unexpected(ConfigError{.kind = Kind::invalid_endpoint, .cause = url.error().to_string()});
  const bool http = url->scheme() == "http";
  if ((!http && url->scheme() != "https") || !url->host() || url->host()->text.empty() || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment())
    return fail(Kind::endpoint_form);
  const std::string& host = url->host()->text;
  if (http && host != "localhost" && host != "127.0.0.1" && host != "[::1]") return fail(Kind::remote_http);
  return {};
}

}  // namespace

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
  if (kit::text::trim(name).empty()) return fail(Kind::blank_name);
  switch (provider) {
    case ProviderKind::openai_decisions:
      if (!model_id.empty() && model_id != "gpt-6-luna") return fail(Kind::decisions_model);
      break;
    case ProviderKind::brask:
    case ProviderKind::tarnel:
      // A stored base URL that is blank or only "/" characters counts as none.
      if (!effective_base_url().empty()) return fail(Kind::local_endpoint);
      if (model_id.empty()) return {};
      if (provider == ProviderKind::brask) {
        if (auto row = local::models::manifest(model_id); !row) return std::unexpected(row.error());
      } else {
        if (auto row = decision::local::manifest(model_id); !row) return std::unexpected(row.error());
      }
      return {};
    case ProviderKind::qeth:
      if (!blank(base_url)) return fail(Kind::qeth_endpoint);
      if (!model_id.empty() && model_id != "qeth-latest") return fail(Kind::qeth_model);
      return {};
    case ProviderKind::openai:
    case ProviderKind::openai_compatible:
    case ProviderKind::openrouter:
    case ProviderKind::anthropic:
    case ProviderKind::gemini:
    case ProviderKind::ollama:
      break;
  }
  return check_endpoint(effective_base_url());
}

}  // namespace brask::config
