// Mode selection and the two mode entries. Arguments are raw bytes, without
// the program name; failures are written to standard error here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brask::local::ollama {
struct RuntimeSettings;
}

namespace ilvo::models {

// Changes the runtime's settings after they are read from the environment:
// how a test build of the program sets its failure seams.
using RuntimeSettingsHook = std::function<void(brask::local::ollama::RuntimeSettings&)>;

// The standard-error line of a failed mode: "Ilvo Models: ", the message in
// its one-line terminal form (it may carry a peer's text: a control
// command's model id, a system's words) and a line feed.
std::string failure_line(std::string_view message);

// 0 normal end, 1 a mode failed, 2 no or unknown mode word.
int models_main_exit_code(const std::vector<std::string>& args, const RuntimeSettingsHook& adjust = {});
int run_models_agent_mode(const std::vector<std::string>& args);
int run_models_runtime_mode(const std::vector<std::string>& args, const RuntimeSettingsHook& adjust = {});

}  // namespace ilvo::models
