// ilvo-models with the switches that make it fail on purpose, for tests
// only: ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP=1 fails the runtime's SIGINT
// set-up; ILVO_MODELS_KILL_AFTER_INSTALL=1 kills the process (SIGKILL) once
// a database recovery run's report row is in the live file and before its
// report.json is written; ILVO_MODELS_KILL_WHILE_INSTALLING=1 kills it once
// a run's install has begun and before it commits;
// ILVO_MODELS_KILL_WHILE_SETTING_ASIDE=1 kills it once a file SQLite cannot
// read has moved into its run folder and before the live names of its side
// files are gone; ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE=1 once its side
// files are in the folder and before the file itself moves. The shipped
// program reads none of them.
#include <csignal>
#include <cstdlib>
#include <optional>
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
  std::optional<RunPoint> kill_at;
  if (switched_on("ILVO_MODELS_KILL_AFTER_INSTALL"))
    kill_at = RunPoint::installed;
  else if (switched_on("ILVO_MODELS_KILL_WHILE_INSTALLING"))
    kill_at = RunPoint::installing;
  else if (switched_on("ILVO_MODELS_KILL_WHILE_SETTING_ASIDE"))
    kill_at = RunPoint::setting_aside;
  else if (switched_on("ILVO_MODELS_KILL_AFTER_SIDE_FILES_SET_ASIDE"))
    kill_at = RunPoint::side_files_set_aside;
  if (kill_at)
    ilvo::models::recovery::set_run_point_observer([at = *kill_at](RunPoint point) {
      if (point == at) std::raise(SIGKILL);
    });
  std::vector<std::string> args(argv + 1, argv + argc);
  return ilvo::models::models_main_exit_code(args, [](brask::local::ollama::RuntimeSettings& settings) {
    settings.fail_sigint_setup = switched_on("ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP");
  });
}
