// ilvo-models with the switches that make it fail on purpose, for tests
// only: ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP=1 fails the runtime's SIGINT
// set-up; ILVO_MODELS_KILL_AFTER_INSTALL=1 kills the process (SIGKILL) once
// a database recovery run's report row is in the live file and before its
// report.json is written; ILVO_MODELS_KILL_WHILE_INSTALLING=1 kills it once
// a run's install has begun and before it commits. The shipped program reads
// none of them.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brask/ollama/runtime.h"
#include "ilvo/models/entry.h"
#include "ilvo/models/recovery/run.h"
#include "kit/sys/write_signals.h"

namespace {

bool switched_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  kit::sys::ignore_write_signals();
  using ilvo::models::recovery::RunPoint;
  const bool after = switched_on("ILVO_MODELS_KILL_AFTER_INSTALL"),
             during = switched_on("ILVO_MODELS_KILL_WHILE_INSTALLING");
  if (after || during)
    ilvo::models::recovery::set_run_point_observer([after](RunPoint point) {
      if (point == (after ? RunPoint::installed : RunPoint::installing)) std::raise(SIGKILL);
    });
  std::vector<std::string> args(argv + 1, argv + argc);
  return ilvo::models::models_main_exit_code(args, [](brask::local::ollama::RuntimeSettings& settings) {
    settings.fail_sigint_setup = switched_on("ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP");
  });
}
