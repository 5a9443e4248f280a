// The decision dispatch of one delegate step: the request value goes to the
// Qeth decision endpoint (one POST) or to a local decision model through
// this program's `evaluate` worker started as a child (one line each way),
// and comes back as a JSON value that the run loop reads as `Decisions`.
//
// Every failure is a `RunError::Provider` with a fixed message. A stop
// request abandons the exchange: the Qeth transfer is aborted; the child is
// never killed and is reaped by a thread of its own whenever it ends.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <stop_token>
#include <string>

#include "brask/decision/request.h"
#include "brask/decision/response.h"
#include "ilvo/host/delegate/profile.h"
#include "ilvo/host/errors.h"
#include "kit/json/value.h"

namespace ilvo::host::delegate {

inline constexpr std::size_t max_decision_request_bytes = 80'000;
inline constexpr std::size_t max_qeth_reply_bytes = 131'072;
inline constexpr std::size_t max_harness_line_bytes = 2'000'000;

using DispatchResult = std::expected<kit::json::Value, RunError>;

// The request's compact text within its limit, then the profile's path.
DispatchResult dispatch_decision(const kit::json::Value& request, const ResolvedProfile& profile,
                                 const DelegateSettings& settings, std::stop_token stop = {});

// The Qeth path: `body` posted as is; the reply's JSON value unchanged.
DispatchResult qeth_decision(std::string body, const QethBackend& backend, const DelegateSettings& settings,
                             std::stop_token stop = {});

// The local path: the typed request without the questions it answers itself,
// one `evaluate` child, the checked reply with those answers added and
// "deterministic_questions" last.
DispatchResult local_decision(const kit::json::Value& request, const LocalBackend& backend, std::stop_token stop = {});

// A local request without its deterministic questions (a choice offering
// exactly one non-blank label), whose answers are returned beside it.
struct PreparedRequest {
  brask::decision::DecisionRequest request;
  std::map<std::string, brask::decision::Answer> deterministic;
};
std::expected<PreparedRequest, RunError> prepare_request(brask::decision::DecisionRequest request);

}  // namespace ilvo::host::delegate
