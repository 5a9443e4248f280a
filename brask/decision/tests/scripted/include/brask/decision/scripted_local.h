// A scripted local decision backend for tests that drive the evaluate
// worker's race as a process: keyed by the request's model, "scripted-answer"
// answers every question uniformly, "scripted-error" fails and
// "scripted-stall" never ends and ignores cancellation; other models are
// refused. Linked only into test programs.
#pragma once

#include "brask/decision/harness.h"

namespace brask::decision::harness {

LocalFactory scripted_local_factory();

}  // namespace brask::decision::harness
