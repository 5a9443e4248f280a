// ilvo-ai-host: the browser's agent process. One command per process; the
// flows are wired into the dispatcher's table as they are built.
#include "program.h"

#include <unistd.h>

#include <exception>
#include <span>
#include <string>

#include "brask/decision/harness.h"
#include "ilvo/host/chat_loop.h"
#include "ilvo/host/delegate/profile.h"
#include "ilvo/host/delegate/tool.h"
#include "ilvo/host/dispatch.h"
#include "ilvo/host/model_discovery.h"
#include "ilvo/host/model_probe.h"
#include "ilvo/host/prompt_session.h"
#include "ilvo/host/tool_catalog.h"
#include "kit/sys/write_line.h"
#include "kit/sys/write_signals.h"
#include "kit/text/utf8.h"

namespace {

void print_error(const std::string& text) { kit::sys::write_line(STDERR_FILENO, text); }

ilvo::host::RegistryResult load_registry(const ilvo::host::HostContext& context) {
  return context.load_registry ? context.load_registry() : ilvo::host::load_provider_registry();
}

// The delegate tool's body over what the dispatcher reads: the environment,
// the secret store and the browser's registry.
ilvo::host::delegate::DelegateBody delegate_body(const ilvo::host::HostContext& context) {
  ilvo::host::delegate::DelegateSettings settings;
  settings.env = context.env;
  settings.secrets = context.secrets;
  settings.load_registry = [&context] { return load_registry(context); };
  return ilvo::host::delegate::DelegateBody(std::move(settings));
}

int run(int argc, char** argv, brask::decision::harness::WorkerSettings (*decision_settings)()) {
  auto arguments = kit::text::decode_utf8_arguments(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
  if (!arguments) {
    print_error(arguments.error());
    return 64;
  }
  ilvo::host::HostContext context;
  context.flows.tool_catalog = ilvo::host::tool_catalog;
  context.flows.evaluate_worker = [decision_settings]() -> std::expected<void, std::string> {
    if (auto done = brask::decision::harness::run_worker(decision_settings()); !done)
      return std::unexpected(std::move(done.error().message));
    return {};
  };
  // The flows read the same environment and registry as the dispatcher; the
  // context outlives every call of them.
  context.flows.discover = [&context](ilvo::host::ProviderKind kind, std::optional<std::string> key,
                                      std::optional<std::string> base_url, std::stop_token stop) {
    ilvo::host::DiscoverySettings settings;
    settings.stores = {context.env, context.load_registry};
    return ilvo::host::discover_models(kind, std::move(key), std::move(base_url), stop, settings);
  };
  context.flows.probe = [&context](const ilvo::host::RunOptions& options, std::stop_token stop) {
    ilvo::host::ProbeSettings settings;
    settings.stores = {context.env, context.load_registry};
    return ilvo::host::run_model_probe(options, stop, settings);
  };
  context.flows.run = [&context](const ilvo::host::RunOptions& options, const ilvo::client::IlvoClient& client) {
    ilvo::host::RunCommandSettings settings;
    settings.prompt.stores = {context.env, context.load_registry};
    settings.env = context.env;
    return ilvo::host::run_command(options, client, settings);
  };
  context.flows.chat = [&context](ilvo::host::ChatCommand& command) {
    ilvo::host::ChatSettings settings;
    settings.prompt.stores = {context.env, context.load_registry};
    settings.env = context.env;
    settings.ready_timeout = context.settings.chat_ready_limit;
    // The chat offers the delegate for the registry's decision connections.
    settings.prompt.bodies.delegate = delegate_body(context);
    settings.delegate_configuration = [&context](const ilvo::host::ChatCommand& chat) {
      return ilvo::host::delegate::decision_providers(chat.registry, context.env.get("ILVO_MODELS_KEYCHAIN_SERVICE"));
    };
    return ilvo::host::run_chat(command, settings);
  };
  return ilvo::host::dispatch_command(*arguments, context);
}

// Only 0, 1 and 64 are ever used: an internal fault on any thread (an
// exception nobody caught) is one line and status 1, never a signal.
[[noreturn]] void internal_error() {
  std::string text = "Internal error";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  print_error(text);
  ::_exit(1);
}

}  // namespace

namespace ilvo::host {

void program_main(int argc, char** argv, brask::decision::harness::WorkerSettings (*decision_settings)()) {
  std::set_terminate(internal_error);
  // A reader that closes our standard output must see us end with status 1,
  // and a file written past the file-size limit must fail as a write; no
  // signal of a failed write kills the program.
  kit::sys::ignore_write_signals();
  int status = 1;
  try {
    status = run(argc, argv, decision_settings);
  } catch (...) {
    internal_error();
  }
  // Every line went out with unbuffered writes; end without running the
  // destructors of statics a flow's threads might still touch.
  ::_exit(status);
}

}  // namespace ilvo::host
