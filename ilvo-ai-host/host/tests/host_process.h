// The built `ilvo-ai-host` started as a user would, with nothing from the
// caller's environment steering it.
#pragma once

#include <string>
#include <vector>

#include "test_support/run_process.h"

namespace ilvo::host::test {

inline test_support::ProcessOutcome host_program(const std::vector<std::string>& args,
                                                 test_support::ProcessOptions options = {}) {
  std::vector<std::string> argv = {ILVO_AI_HOST_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* name : {"ILVO_AI_PROVIDER", "ILVO_AI_MODEL", "ILVO_AI_BASE_URL", "ILVO_AI_MAX_TURNS",
                           "ILVO_AI_EFFORT", "ILVO_AI_SPEED", "ILVO_SESSION_ID", "ILVO_MODELS_KEYCHAIN_SERVICE"})
    if (!options.env.contains(name)) options.env_unset.push_back(name);
  // A port nothing listens on unless the test gives its fake browser.
  if (!options.env.contains("ILVO_AGENT_PORT")) options.env["ILVO_AGENT_PORT"] = "9";
  return test_support::run_process(argv, options);
}

}  // namespace ilvo::host::test
