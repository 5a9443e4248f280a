/*
 * Does the network side for the remote backends: check vets a key and endpoint when a client is
 * built, and post carries out one exchange with the values that passed. Failures come back as the
 * caller's wording, in several cases with the underlying cause as a second argument.
 */
#include "remote.h"

#include "kit/http/client.h"
#include "kit/text/unicode.h"
#include "kit/url/endpoint.h"

namespace brask::decision::remote {

DecisionResult<kit::url::Url> check(std::string_view api_key, std::string_view endpoint, const Wording& words) {
  // Trimming serves this test alone; the key is later sent as it was given, surrounding spaces
  // included.
  if (kit::text::trim(api_key).empty()) return fail(std::string(words.missing_key));
  auto url = kit::url::check_endpoint(endpoint);
  if (url) return std::move(*url);
  // Text that is not a URL gets its own message and cause. The other endpoint faults all share the
  // wording about HTTPS and loopback.
  if (url.error().fault == kit::url::EndpointFault::not_a_url)
    return fail(std::string(words.invalid_endpoint), std::move(url.error().cause));
  return fail(std::string(words.insecure_endpoint));
}

DecisionResult<std::string> post(const kit::url::Url& endpoint, const std::string& api_key, std::string body,
                                 const RemoteSettings& settings, std::stop_token stop, const Wording& words) {
  kit::http::Request request;
  request.method = "POST";
  request.url = endpoint.href();
  // The key stays in this header only: no log, message or file sees it.
  request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = settings.timeout;
  // The limit is set on the request before it is opened; a reply that exceeds it shows up as
  // too_large when the body is read below.
  request.body_limit = max_reply_bytes;
  request.ca_bundle = settings.ca_bundle;
  auto stream = kit::http::Client::open(request, stop);
  if (!stream) {
    // The key is the one header value from outside.
    if (stream.error().kind == kit::http::ErrorKind::invalid_header)
      return fail(std::string(words.unreachable), "the API key holds a character a header cannot carry");
    return fail(std::string(words.unreachable), stream.error().message);
  }
  const int status = stream->head().status;
  // A redirect status that reaches this point counts as a rejection too. The body of a rejected
  // reply is not read, so the message holds just the status, such as "401 Unauthorized".
  if (status < 200 || status > 299)
    return fail(words.rejected(std::to_string(status) + " " + std::string(kit::http::reason_phrase(status))));
  auto reply = stream->read_all();
  if (!reply) {
    if (reply.error().kind == kit::http::ErrorKind::too_large)
      return fail(std::string(words.too_large), reply.error().message);
    return fail(std::string(words.unreadable), reply.error().message);
  }
  return std::move(*reply);
}

}  // namespace brask::decision::remote
