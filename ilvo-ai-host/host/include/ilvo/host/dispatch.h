// The `ilvo-ai-host` command line: the command table, usage and version,
// the preamble of the commands with options (the key line), the per-command
// runtime and the mapping of every outcome to 0, 1 or 64.
//
// The flows behind the commands come in as a table of entry points, so the
// dispatcher is tested with doubles and `main` wires each one as it lands; an
// empty entry makes its command end with status 1 and one line saying so.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/client/client.h"
#include "ilvo/host/environment.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/input_lines.h"
#include "ilvo/host/output_records.h"
#include "ilvo/host/registry.h"
#include "ilvo/host/run_options.h"
#include "kit/json/value.h"
#include "platform/secret_store.h"

namespace ilvo::host {

inline constexpr std::string_view host_version = "0.0.1";

// The usage text, without its final line feed.
extern const std::string_view usage_text;

// What the dispatcher hands the chat flow (`run_chat`): the parsed options, the Keychain service,
// the pinned session (absent for a workspace chat), the registry it builds
// its decision providers from, the client, and the standard streams: the
// input reader already past the key line, and standard output.
struct ChatCommand {
  RunOptions options;
  std::string keychain_service;
  std::optional<std::string> session_id;
  brask::config::Registry registry;
  client::IlvoClient client;
  InputLines& input;
  int output_fd = 1;
};

using DiscoveryResult = std::expected<std::vector<DiscoveredModel>, ModelDiscoveryError>;

struct Flows {
  // The run flow: the answer to print, or the run's error.
  std::function<std::expected<std::string, RunError>(const RunOptions&, const client::IlvoClient&)> run;
  std::function<std::expected<void, RunError>(ChatCommand&)> chat;
  // The model probe; it stops when the token is triggered (the time limit).
  std::function<ProbeModelReport(const RunOptions&, std::stop_token)> probe;
  // Model discovery of one provider, with the key and base URL moved in.
  std::function<DiscoveryResult(ProviderKind, std::optional<std::string>, std::optional<std::string>, std::stop_token)>
      discover;
  // The evaluate worker: success, or the display text of its error.
  std::function<std::expected<void, std::string>()> evaluate_worker;
  std::function<kit::json::Value()> tool_catalog;
};

// The prescribed waits; tests shorten them. The messages keep naming the
// prescribed figures (60 and 15 seconds).
struct HostSettings {
  std::chrono::milliseconds probe_limit = std::chrono::seconds(60);
  std::chrono::milliseconds discovery_limit = std::chrono::seconds(15);
  std::chrono::milliseconds registry_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds chat_ready_limit = std::chrono::seconds(60);  // wait_for_chat_ready
};

// How a command's runtime starts its one top-level task; tests replace it.
struct RuntimeSeam {
  std::optional<std::string> failure;  // the runtime cannot start, with this text
  bool run_inline = false;             // the task runs to its end before the wait checks its deadline
};

struct HostContext {
  Flows flows;
  HostSettings settings;
  Environment env = Environment::process();
  int in = 0, out = 1, err = 2;
  // Default: `load_provider_registry` with the settings' timeout.
  RegistryLoader load_registry;
  // Null: the system secret store, reached only when a key is looked up.
  std::shared_ptr<platform::SecretStore> secrets;
  RuntimeSeam runtime;
};

// Runs the command named by `arguments` (those after the program path) and
// returns the exit status.
int dispatch_command(std::span<const std::string> arguments, HostContext& context);

// The `models` options: the provider and base URL after the environment and
// the "--provider"/"--base-url" pairs, checked.
struct ModelsOptions {
  ProviderKind provider = ProviderKind::openai;
  std::optional<std::string> base_url;
};
std::expected<ModelsOptions, std::string> parse_models_options(std::span<const std::string> arguments,
                                                               const Environment& env);

// The outcome of waiting for discovery: the list, the discovery's error, or
// the time limit.
struct DiscoveryTimedOut {};
using DiscoveryOutcome = std::variant<std::vector<DiscoveredModel>, ModelDiscoveryError, DiscoveryTimedOut>;

// Starts the discovery on its own thread and waits at most `limit`, fixed
// when the wait starts. A result ready when the limit is checked wins; on
// timeout the discovery is stopped through its token and joined. The error
// is the system's text when the thread cannot be started.
std::expected<DiscoveryOutcome, std::string> wait_for_model_discovery(const Flows& flows, ProviderKind kind,
                                                                      std::optional<std::string> api_key,
                                                                      std::optional<std::string> base_url,
                                                                      std::chrono::milliseconds limit,
                                                                      const RuntimeSeam& runtime = {});

// The status check of `check-ilvo`.
std::expected<AgentStatusOutput, IlvoToolError> probe_agent(const client::IlvoClient& client);

// The `evaluate` entry around the worker; the exit status.
int run_evaluate(HostContext& context);

}  // namespace ilvo::host
