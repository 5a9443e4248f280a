// Mode selection and the two mode entries. Arguments are raw bytes, without
// the program name; failures are written to standard error here.
#pragma once

#include <string>
#include <vector>

namespace ilvo::models {

// 0 normal end, 1 a mode failed, 2 no or unknown mode word.
int models_main_exit_code(const std::vector<std::string>& args);
int run_models_agent_mode(const std::vector<std::string>& args);
int run_models_runtime_mode(const std::vector<std::string>& args);

}  // namespace ilvo::models
