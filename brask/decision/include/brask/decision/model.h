// The decision backend interface and what the remote backends share: the
// settings of their HTTP exchange and the one authenticated POST.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "brask/decision/error.h"
#include "brask/decision/request.h"
#include "brask/decision/response.h"

namespace brask::decision {

// A backend answers a request with a response that passed validate_for. A
// stop request abandons the call (its result is then not looked at).
class DecisionModel {
 public:
  virtual ~DecisionModel() = default;
  virtual DecisionResult<DecisionResponse> evaluate(const DecisionRequest& request, std::stop_token stop) const = 0;
};

struct RemoteSettings {
  std::chrono::milliseconds timeout{60'000};  // connecting through the whole reply body
  std::optional<std::string> ca_bundle;       // tests trust their own CA
};

inline constexpr std::size_t max_reply_bytes = 2'000'000;

}  // namespace brask::decision
