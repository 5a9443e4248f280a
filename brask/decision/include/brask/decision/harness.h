// The evaluate worker: one process answers one typed decision. It reads one
// HarnessInput line from standard input, validates it, then races the
// decision against the time limit, SIGTERM, SIGINT and any further input,
// and writes exactly one line (result, error or cancelled) on standard
// output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "brask/config/model_store.h"
#include "brask/decision/model.h"

namespace brask::decision::harness {

inline constexpr std::size_t max_input_line_bytes = 3'000'000;
inline constexpr std::string_view time_limit_message = "The decision request exceeded its 120-second limit.";

// Builds the local backend over a checked model store.
using LocalFactory = std::function<DecisionResult<std::unique_ptr<DecisionModel>>(config::ModelStore store)>;

struct WorkerSettings {
  std::chrono::milliseconds time_limit{120'000};
  RemoteSettings remote;
  LocalFactory local;  // empty: local decisions are refused
};

// The production limits and the local backend; ILVO_DECISION_TIME_LIMIT_MS
// and ILVO_DECISION_HTTP_TIMEOUT_MS shorten the limits for tests (values
// from 1 up to the built-in limit; others are ignored).
WorkerSettings settings_from_environment();

// Builds the input's backend, validates, evaluates and checks the answer.
DecisionResult<DecisionResponse> evaluate_input(const HarnessInput& input, const WorkerSettings& settings,
                                                std::stop_token stop);

// Writes `line` as compact JSON and a newline on standard output; failures
// are ignored.
void emit(const Value& line);

// The worker body over descriptors 0 and 1. Success once the race's line is
// written (after a time limit or cancellation with the local backend the
// process ends at once with status 0); an error before the race, whose
// message the caller writes as an error line (status 1).
DecisionResult<void> run_worker(const WorkerSettings& settings);

}  // namespace brask::decision::harness
