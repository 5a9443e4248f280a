/*
 * Turns run options into a prepared harness session. prepare_harness_session gathers the
 * connection, the provider-specific request parameters and, for the ilvo provider, the model store
 * into SessionInputs. prepare_host_session then settles the output limit, fills a HarnessRequest
 * and hands it to the harness. For Anthropic the limit comes from a metadata request made on the
 * way, so preparation can wait on the network and carries a stop token. Errors met on the way are
 * returned as harness errors, and no later step runs.
 */
#include "ilvo/host/session_preparation.h"

#include "brask/harness/prepare.h"
#include "brask/harness/stream/provider_turn.h"
#include "brask/provider/http.h"
#include "ilvo/host/readiness.h"
#include "ilvo/host/request_parameters.h"

namespace ilvo::host {

// Fetches the model's metadata resource and reads max_tokens from it. There is no fallback value:
// each failed step ends in an error, so the caller never continues with a guessed ceiling.
std::expected<std::uint64_t, brask::harness::Error> anthropic_output_ceiling(
    const brask::config::Connection& connection, std::string_view model_id, const std::optional<std::string>& api_key,
    std::stop_token stop, const FlowSettings& settings) {
  const auto failed = [](std::string text) { return std::unexpected(brask::harness::Error::other(std::move(text))); };
  if (auto valid = connection.validate(); !valid) return failed(valid.error().to_string());
  auto base = connection.request_base_url();
  if (!base) return failed(base.error().to_string());
  auto url = brask::harness::model_resource_url(*base, model_id);
  if (!url) {
    // An invalid endpoint gets a fixed text; the other URL errors keep their own wording.
    if (url.error().kind() == brask::harness::StreamError::Kind::invalid_endpoint)
      return failed("Invalid provider endpoint");
    return failed(url.error().to_string());
  }
  kit::http::Request request;
  request.url = std::move(*url);
  request.timeout = settings.provider_request_timeout;
  request.connect_timeout = settings.provider_connect_timeout;
  // Must run before the request is moved into fetch_json below.
  if (auto authed = brask::provider::authenticate(request, brask::config::ProviderKind::anthropic, api_key); !authed)
    return failed(authed.error().to_string());
  auto body = brask::provider::fetch_json(std::move(request), stop);
  if (!body) return failed(body.error().to_string());
  const auto* ceiling = body->find("max_tokens");
  // The order of the tests matters: as_number needs a number, and u64 needs a value that fits. A
  // missing field, a string, -1, 4096.5 and 0 are all refused.
  if (!ceiling || !ceiling->is_number() || !ceiling->as_number().is_u64() || ceiling->as_number().u64() == 0)
    return failed(
        "Anthropic model metadata must advertise a positive max_tokens ceiling; no smaller output cap will be "
        "substituted.");
  return ceiling->as_number().u64();
}

std::expected<brask::harness::Session, brask::harness::Error> prepare_host_session(SessionInputs inputs,
                                                                                   std::stop_token stop,
                                                                                   const FlowSettings& settings,
                                                                                   brask::harness::LocalLoader loader) {
  namespace harness = brask::harness;
  // Later assignments win: the provider's choice replaces no_limit, and an explicit override
  // replaces both.
  harness::OutputLimit limit = harness::OutputLimit::no_limit();
  if (inputs.provider == ProviderKind::ilvo) limit = harness::OutputLimit::keep_default();
  // The lookup runs even when an override is set, so a failed metadata request stops preparation
  // either way. It also needs model_id and api_key, which are moved out of inputs further down.
  if (inputs.provider == ProviderKind::anthropic) {
    auto ceiling = anthropic_output_ceiling(inputs.connection, inputs.model_id, inputs.api_key, stop, settings);
    if (!ceiling) return std::unexpected(ceiling.error());
    limit = harness::OutputLimit::of(*ceiling);
  }
  // The override is not clamped to the ceiling: with a ceiling of 64000 and an override of 8000
  // the limit is 8000, and an override of 100000 would stand as well.
  if (inputs.output_limit_override) limit = harness::OutputLimit::of(*inputs.output_limit_override);

  harness::HarnessRequest request;
  request.model_id = std::move(inputs.model_id);
  request.conversation = std::move(inputs.conversation);
  request.instructions = std::move(inputs.instructions);
  request.compaction = harness::compaction::Compaction{16000, 8, 4000};
  request.request_byte_limit = brask::provider::agent_request_byte_limit;
  request.output_limit = limit;
  request.provider_parameters = std::move(inputs.provider_parameters);
  request.local_model_store = std::move(inputs.local_model_store);
  // Only the openai provider gets strict schemas; openai_compatible does not. This reads provider
  // and connection, which are left unmoved in inputs.
  request.strict_tool_schemas = inputs.provider == ProviderKind::openai;
  request.connection_id = inputs.connection.id.to_string();
  request.api_key = std::move(inputs.api_key);
  return harness::prepare_session(inputs.connection, std::move(request), std::move(loader));
}

std::expected<brask::harness::Session, brask::harness::Error> prepare_harness_session(
    const RunOptions& options, std::vector<brask::provider::Message> conversation, std::string instructions,
    std::optional<std::string> prompt_cache_key, std::optional<std::uint64_t> output_limit_override,
    const StoreSource& stores, std::stop_token stop, const FlowSettings& settings, brask::harness::LocalLoader loader) {
  SessionInputs inputs;
  inputs.provider = options.provider;
  inputs.connection = connection(options.provider, options.base_url, options.model);
  // Only the ilvo provider loads a store, so a registry problem cannot fail a run on another
  // provider.
  if (options.provider == ProviderKind::ilvo) {
    auto store = model_store(stores.env, stores.load_registry);
    if (!store) return std::unexpected(brask::harness::Error::other(std::move(store.error())));
    inputs.local_model_store = std::move(*store);
  }
  // These views borrow the strings held by options, so they are good only while options lives.
  const auto effort = options.effort ? std::optional<std::string_view>(*options.effort) : std::nullopt;
  const auto speed = options.speed ? std::optional<std::string_view>(*options.speed) : std::nullopt;
  switch (options.provider) {
    case ProviderKind::openai:
      // This is the one branch that uses prompt_cache_key; the other providers ignore it.
      inputs.provider_parameters = kit::json::Value(openai_responses_request_parameters(
          options.model, prompt_cache_key ? std::optional<std::string_view>(*prompt_cache_key) : std::nullopt, effort,
          speed));
      break;
    case ProviderKind::openai_compatible:
      // An empty result leaves provider_parameters unset instead of sending an empty object.
      if (auto parameters = openai_compatible_request_parameters(effort, speed))
        inputs.provider_parameters = kit::json::Value(std::move(*parameters));
      break;
    case ProviderKind::openrouter:
      inputs.provider_parameters = kit::json::Value(openrouter_request_parameters(effort, speed));
      break;
    case ProviderKind::anthropic:
      inputs.provider_parameters = kit::json::Value(kit::json::Object{
          {"cache_control", kit::json::Value(kit::json::Object{{"type", kit::json::Value("ephemeral")}})}});
      break;
    default:
      break;
  }
  // options is const and stays with the caller, so its fields are copied; the by-value arguments
  // are moved.
  inputs.model_id = options.model;
  inputs.api_key = options.api_key;
  inputs.conversation = std::move(conversation);
  inputs.instructions = std::move(instructions);
  inputs.output_limit_override = output_limit_override;
  return prepare_host_session(std::move(inputs), stop, settings, std::move(loader));
}

}  // namespace ilvo::host
