// The whole `ilvo-ai-host` program, one command per process. The evaluate
// worker's settings come from `decision_settings`: the shipped program reads
// them from the environment; test programs put scripted backends in.
#pragma once

#include "brask/decision/harness.h"

namespace ilvo::host {

[[noreturn]] void program_main(int argc, char** argv, brask::decision::harness::WorkerSettings (*decision_settings)());

}  // namespace ilvo::host
