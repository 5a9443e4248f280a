// The capture operation's request and its reply, read as a stream of
// newline-delimited JSON events.
//
// `IlvoClient::capture` posts a `CaptureRequest` and, once the reply head has
// passed its checks, returns a `CaptureStream` over the body. Each `next()`
// yields one checked `CaptureEvent`, a failure for the line just read, or
// the end. A failure concerns one line only: the following call reads on.
// A valid "capture.finished" event sets `finished` and `exit_code`; reading
// goes on after it (a later one replaces the exit code), and what an end
// without one means is the caller's decision.
//
// Lines are limited to `max_capture_line_bytes`: a longer one fails with Io
// and is skipped to its line feed, so one runaway line cannot exhaust memory.
// A read failure of the connection itself (the time limit, a reset) fails
// once with Io and then reports the end, so a caller that skips failed lines
// cannot loop forever on a dead connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ilvo/client/action.h"
#include "ilvo/client/capture.h"
#include "ilvo/client/client_error.h"
#include "ilvo/client/error_codes.h"
#include "kit/http/client.h"
#include "kit/json/json.h"

namespace ilvo::client {

// What to capture. Absent fields are not sent (the browser applies its own
// defaults); the defaults in the comments only size the HTTP time limit.
struct CaptureRequest {
  std::string url;
  std::optional<std::string> output;  // where the rendered HTML is saved
  std::optional<double> timeout;      // seconds per attempt; 90 for the limit
  std::optional<double> wait;         // extra seconds per attempt; 1 for the limit
  std::vector<Action> actions;        // in order; left out when empty
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> profile;
  std::optional<std::string> proxy;
  std::optional<std::uint32_t> retry;  // further attempts after the first; 1 for the limit
  std::optional<double> retry_delay;   // seconds before each further attempt; 3 for the limit
};

// The body `capture` sends: compact JSON, keys in the order of the fields
// above, absent fields and an empty action list left out.
std::string capture_request_body(const CaptureRequest& request);

// max(timeout + wait + 30, 30) * (retry + 1) + retry * retry_delay seconds,
// through `http_timeout` with the fallback 180 s (245 s with nothing set).
// Covers the whole exchange, the event stream included.
std::chrono::nanoseconds capture_time_limit(const CaptureRequest& request);

inline constexpr std::size_t max_capture_line_bytes = 10u << 20;

class CaptureStream {
 public:
  // Over a reply whose head passed the capture checks; `request_id` is the
  // trimmed X-Request-Id header. Error events are checked against `codes`.
  CaptureStream(kit::http::Stream body, std::string request_id, const ErrorCodeTable& codes = adapter_error_codes);

  CaptureStream(CaptureStream&&) noexcept = default;
  CaptureStream& operator=(CaptureStream&&) noexcept = default;

  // The next event; nullopt at the end (and at every call after it).
  std::expected<std::optional<CaptureEvent>, ClientError> next();

  const std::string& request_id() const { return request_id_; }
  bool finished() const { return finished_; }
  std::optional<std::int32_t> exit_code() const { return exit_code_; }

 private:
  std::expected<CaptureEvent, ClientError> check(std::string_view line);

  kit::http::Stream body_;
  std::string request_id_;
  const ErrorCodeTable* codes_;
  std::optional<std::int32_t> exit_code_;
  bool finished_ = false;
  bool exhausted_ = false;
};

}  // namespace ilvo::client
