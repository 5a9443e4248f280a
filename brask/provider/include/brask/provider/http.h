// What every provider request shares: the client settings, the
// authentication headers per kind, the wording of failed answers, and the
// cutting of a streamed body into lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brask/provider/error.h"
#include "brask/provider/limits.h"
#include "brask/provider/provider_kind.h"
#include "kit/http/client.h"
#include "kit/json/value.h"

namespace brask::provider {

// Timeouts of a provider request. The total covers connecting and reading
// the whole body, a streamed one included. Tests shorten them.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{300'000};
};

// A POST of a JSON body under the settings; redirects are never followed
// and the system's proxy and trust settings apply (kit::http).
kit::http::Request json_post(std::string url, std::string body, const ClientSettings& settings = {});

// Adds the kind's authentication headers. The HTTP client refuses a key
// that a header cannot carry before anything is sent (see connect_failure).
std::expected<void, Error> authenticate(kit::http::Request& request, config::ProviderKind kind,
                                        const std::optional<std::string>& api_key);

// Nothing for a 2xx status; otherwise the user-facing error of the status.
std::expected<void, Error> check_response(const kit::http::Head& head);
// "Could not connect to the provider." for a request that got no reply head,
// with the client's text as its cause; for a header the client refused, that
// the key cannot be sent (the key is the only header value that comes from
// outside), kept even where the message is shown alone.
Error connect_failure(const kit::http::Error& error);
std::expected<void, Error> check_status(int status);

// How `fetch_json` words two failures: with the transport's cause after
// "Could not connect to the provider.", and a body past the response cap as
// "Provider response exceeded the size limit." (else the client's own text).
struct FetchRules {
  bool connect_cause = true;
  bool size_limit_message = true;
};

// Sends the request once (no rate-limit retry) with the body capped at
// response_body_byte_limit and reads the whole reply as JSON: no reply at
// all is a failure to connect, a non-2xx status its message, a body that
// breaks off the transport's text and one that is not JSON the parser's.
std::expected<kit::json::Value, Error> fetch_json(kit::http::Request request, std::stop_token stop,
                                                  FetchRules rules = {});

// Cuts a streamed body into lines trimmed of Unicode white space. One per
// response; not to be used again after an error.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::size_t max_buffer = stream_line_byte_limit) : max_buffer_(max_buffer) {}

  // Appends the bytes and adds every complete line to `lines`.
  std::expected<void, Error> push(std::string_view bytes, std::vector<std::string>& lines);
  std::expected<std::vector<std::string>, Error> push(std::string_view bytes);
  // The bytes after the last line feed, handed out once at the end of a body.
  std::string take_rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // bytes before this were handed out
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  std::size_t max_buffer_;
};

}  // namespace brask::provider
