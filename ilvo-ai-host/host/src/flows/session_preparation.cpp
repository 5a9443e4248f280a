#include "ilvo/host/session_preparation.h"

#include "brask/harness/stream/provider_turn.h"
#include "brask/provider/http.h"

namespace ilvo::host {

std::expected<std::uint64_t, RunError> anthropic_output_ceiling(const brask::config::Connection& connection,
                                                                std::string_view model_id,
                                                                const std::optional<std::string>& api_key,
                                                                std::stop_token stop, const FlowSettings& settings) {
  const auto failed = [](std::string text) { return std::unexpected(RunError::provider(std::move(text))); };
  if (auto valid = connection.validate(); !valid) return failed(valid.error().to_string());
  auto url = brask::harness::model_resource_url(connection.effective_base_url(), model_id);
  if (!url) {
    if (url.error().kind() == brask::harness::StreamError::Kind::invalid_endpoint)
      return failed("Invalid provider endpoint");
    return failed(url.error().to_string());
  }
  kit::http::Request request;
  request.url = std::move(*url);
  request.timeout = settings.provider_request_timeout;
  if (auto authed = brask::provider::authenticate(request, brask::config::ProviderKind::anthropic, api_key); !authed)
    return failed(authed.error().to_string());
  auto body = brask::provider::fetch_json(std::move(request), stop);
  if (!body) return failed(body.error().to_string());
  const auto* ceiling = body->find("max_tokens");
  if (!ceiling || !ceiling->is_number() || !ceiling->as_number().is_u64() || ceiling->as_number().u64() == 0)
    return failed(
        "Anthropic model metadata must advertise a positive max_tokens ceiling; no smaller output cap will be "
        "substituted.");
  return ceiling->as_number().u64();
}

}  // namespace ilvo::host
