// The host's half of preparing a conversation session: what it looks up
// before handing a request to the harness.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "brask/config/model_store.h"
#include "brask/harness/error.h"
#include "brask/harness/local_turn.h"
#include "brask/harness/session.h"
#include "brask/provider/payload.h"
#include "ilvo/host/environment.h"
#include "ilvo/host/flow_settings.h"
#include "ilvo/host/provider_kind.h"
#include "ilvo/host/registry.h"
#include "ilvo/host/run_options.h"
#include "kit/json/value.h"

namespace ilvo::host {

// The output ceiling an Anthropic endpoint advertises for `model_id`: one
// GET of "<base>/models/<id>" (the id escaped as one segment), the reply read
// whole under the provider response cap. Its top-level "max_tokens" must be
// a whole number above 0.
std::expected<std::uint64_t, brask::harness::Error> anthropic_output_ceiling(
    const brask::config::Connection& connection, std::string_view model_id, const std::optional<std::string>& api_key,
    std::stop_token stop = {}, const FlowSettings& settings = {});

// What the host has decided before preparing a session: the connection
// built from the options, the provider parameters of the kind and, for the
// local models, the store.
struct SessionInputs {
  ProviderKind provider = ProviderKind::openai;  // the options' word
  brask::config::Connection connection;
  std::string model_id;
  std::optional<std::string> api_key;
  std::vector<brask::provider::Message> conversation;  // oldest first; the new prompt last
  std::string instructions;
  std::optional<std::uint64_t> output_limit_override;  // the probe's 128
  std::optional<kit::json::Value> provider_parameters;
  std::optional<brask::config::ModelStore> local_model_store;
};

// The session of a run, a chat prompt or the probe: the Anthropic ceiling
// looked up first (also under an override), the output limit by kind (the
// ceiling for anthropic, the local default for ilvo, none otherwise),
// strict tool schemas for openai only, the agent request byte limit and
// the run's compaction settings. The error's text is what callers report.
std::expected<brask::harness::Session, brask::harness::Error> prepare_host_session(
    SessionInputs inputs, std::stop_token stop = {}, const FlowSettings& settings = {},
    brask::harness::LocalLoader loader = {});

// Where the local model store of the `ilvo` provider comes from.
struct StoreSource {
  Environment env = Environment::process();
  RegistryLoader load_registry;
};

// The whole preparation from the run options: the ad-hoc connection, the
// local store for `ilvo`, the provider parameters of the word (openai's
// Responses parameters with the prompt cache key, the compatible and
// OpenRouter effort and speed, Anthropic's prompt caching), then
// `prepare_host_session`.
std::expected<brask::harness::Session, brask::harness::Error> prepare_harness_session(
    const RunOptions& options, std::vector<brask::provider::Message> conversation, std::string instructions,
    std::optional<std::string> prompt_cache_key, std::optional<std::uint64_t> output_limit_override,
    const StoreSource& stores, std::stop_token stop = {}, const FlowSettings& settings = {},
    brask::harness::LocalLoader loader = {});

}  // namespace ilvo::host
