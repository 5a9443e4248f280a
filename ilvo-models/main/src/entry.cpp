/*
 * Picks the agent or the runtime mode from the first argument and passes the remaining arguments
 * to that mode. Each mode checks its arguments by position before it builds anything, then runs
 * its service and waits for the result. The exit code is 0 for a normal end, 1 for a failure
 * printed through fail, and 2 when no mode was named.
 */
#include "ilvo/models/entry.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "brask/models_service/agent.h"
#include "brask/models_service/storage.h"
#include "brask/ollama/runtime.h"
#include "kit/text/terminal.h"
#include "kit/text/utf8.h"

namespace ilvo::models {
namespace {

int fail(std::string_view message) {
  const auto line = failure_line(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

std::string failure_line(std::string_view message) {
  return "Ilvo Models: " + kit::text::terminal_text(message, kit::text::TerminalLines::one) + "\n";
}

int models_main_exit_code(const std::vector<std::string>& args, const RuntimeSettingsHook& adjust) {
  if (!args.empty() && args[0] == "--models-runtime")
    return run_models_runtime_mode({args.begin() + 1, args.end()}, adjust);
  if (!args.empty() && args[0] == "--models-agent") return run_models_agent_mode({args.begin() + 1, args.end()});
  std::fputs("Ilvo Models requires --models-agent or --models-runtime\n", stderr);
  return 2;
}

int run_models_agent_mode(const std::vector<std::string>& args) {
  // The size test comes first, so the indexes used here and below are in range. Order is fixed:
  // with "--keychain-service ilvo-test --models-directory /models", args[1] is "ilvo-test" and
  // args[3] is "/models".
  if (args.size() != 4 || args[0] != "--keychain-service" || args[2] != "--models-directory")
    return fail("Models requires an explicit Keychain service and model directory");
  if (!kit::text::is_valid_utf8(args[1])) return fail("Invalid Keychain service");
  // An empty path fails here too, as it has no leading slash.
  if (!args[3].starts_with('/')) return fail("Models directory must be absolute");
  auto credentials = brask::config::CredentialStore::create(args[1]);
  if (!credentials) return fail(credentials.error().message);
  const brask::models_service::ModelsService service{std::move(*credentials), std::filesystem::path(args[3])};
  auto ended = brask::models_service::run_models_agent(service, STDIN_FILENO, STDOUT_FILENO);
  if (!ended) return fail(ended.error().message);
  return 0;
}

int run_models_runtime_mode(const std::vector<std::string>& args, const RuntimeSettingsHook& adjust) {
  if (args.size() != 2 || args[0] != "--models-directory")
    return fail("Models runtime requires an explicit model directory");
  if (!args[1].starts_with('/')) return fail("Models directory must be absolute");
  auto settings = brask::local::ollama::RuntimeSettings::from_environment();
  // Runs after the environment is read, so the hook's changes win; an empty hook leaves the
  // settings as read.
  if (adjust) adjust(settings);
  auto ended = brask::local::ollama::run_models_runtime(
      std::filesystem::path(args[1]), std::make_shared<brask::models_service::IlvoModelsStorage>(), settings);
  if (!ended) return fail(ended.error().message);
  return 0;
}

}  // namespace ilvo::models
