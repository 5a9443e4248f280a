/*
 * Parses an endpoint URL and accepts https, or http to one of three loopback hosts, provided that
 * it has a host and no credentials, query or fragment.
 */
#include "kit/url/endpoint.h"

namespace kit::url {

std::expected<Url, EndpointError> check_endpoint(std::string_view text) {
  auto url = parse(text);
  if (!url) return std::unexpected(EndpointError{EndpointFault::not_a_url, url.error().to_string()});
  const bool http = url->scheme() == "http";
  // A bare "?" or "#" is an empty query or fragment, which still counts.
  if ((!http && url->scheme() != "https") || !url->host() || url->host()->text.empty() || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment())
    return std::unexpected(EndpointError{EndpointFault::disallowed, {}});
  const std::string& host = url->host()->text;
  if (http && host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    return std::unexpected(EndpointError{EndpointFault::plain_remote, {}});
  return std::move(*url);
}

}  // namespace kit::url
