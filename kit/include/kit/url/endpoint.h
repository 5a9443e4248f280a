// The one check of a remote service endpoint that a secret is sent to: an
// absolute http or https URL with a host and without user name, password,
// query or fragment; plain http only on the loopback hosts localhost,
// 127.0.0.1 and [::1] (as the parser writes them), so a key never crosses
// the network in clear text. Callers word their own messages over the rule
// that failed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kit/url/url.h"

namespace kit::url {

enum class EndpointFault : std::uint8_t {
  not_a_url,     // the text does not parse as an absolute URL
  disallowed,    // another scheme, no host, credentials, a query or a fragment
  plain_remote,  // http on a host that is not loopback
};

struct EndpointError {
  EndpointFault fault = EndpointFault::not_a_url;
  std::string cause;  // the parser's text for not_a_url
};

// The parsed (normalised) URL, or the rule that failed.
std::expected<Url, EndpointError> check_endpoint(std::string_view text);

}  // namespace kit::url
