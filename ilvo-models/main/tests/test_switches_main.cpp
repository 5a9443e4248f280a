// ilvo-models with the switches that make it fail on purpose, for tests
// only: ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP=1 fails the runtime's SIGINT
// set-up. The shipped program reads none of them.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brask/ollama/runtime.h"
#include "ilvo/models/entry.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ilvo::models::models_main_exit_code(args, [](brask::local::ollama::RuntimeSettings& settings) {
    const char* fail = std::getenv("ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP");
    settings.fail_sigint_setup = fail && std::string_view(fail) == "1";
  });
}
