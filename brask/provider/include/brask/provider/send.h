// Sending provider requests. Every failure comes back as a user-facing
// error, every success has a 2xx status and its body still unread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>

#include "brask/provider/error.h"
#include "brask/provider/retry_delay.h"
#include "kit/http/client.h"

namespace brask::provider {

// Waits `delay` unless `stop` comes first; false when stopped. A seam so
// tests observe the wait instead of sleeping it.
using Sleeper = std::function<bool(Delay delay, std::stop_token stop)>;
bool sleep_for(Delay delay, std::stop_token stop);

struct RetrySettings {
  Delay longest_wait{15, 0};
  Delay default_wait{1, 0};
  Sleeper sleep = sleep_for;
};

// Sends once; a 429 is an error at once.
std::expected<kit::http::Stream, Error> send_provider_request(const kit::http::Request& request,
                                                              std::stop_token stop = {});
// Sends; on a 429 reads the (capped) body, waits what the provider asks
// when that is within `longest_wait`, and sends the same request once more.
std::expected<kit::http::Stream, Error> send_with_rate_limit_retry(const kit::http::Request& request,
                                                                   const RetrySettings& settings = {},
                                                                   std::stop_token stop = {});

}  // namespace brask::provider
