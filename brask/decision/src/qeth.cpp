/*
 * Sends a decision request to Qeth and reads its reply. Unlike the OpenAI backend it has no wire
 * form of its own: the request's own JSON is the body, and the reply is parsed straight into a
 * DecisionResponse. A client comes from build_qeth_client once key and endpoint have passed, and
 * evaluate checks the request before the post and the response after it.
 */
#include "brask/decision/qeth.h"

#include "brask/config/connection.h"
#include "remote.h"

namespace brask::decision {

namespace {

// The wording handed to remote::check and remote::post, so that their shared failures name this
// backend.
const remote::Wording words{
    .missing_key = "Qeth requires an API key.",
    .invalid_endpoint = "Invalid Qeth endpoint.",
    .insecure_endpoint = "Qeth requires HTTPS, or HTTP on loopback for tests.",
    .unreachable = "Could not reach Qeth.",
    .rejected =
        [](std::string_view status) {
          return "Qeth rejected the decision request (HTTP " + std::string(status) + ").";
        },
    .unreadable = "Could not read Qeth's response.",
    .too_large = "Qeth's decision response exceeded its size limit.",
};

}  // namespace

std::string default_qeth_endpoint() { return std::string(config::default_base_url(config::ProviderKind::qeth)); }

DecisionResult<Qeth> build_qeth_client(std::string api_key, std::string_view endpoint, RemoteSettings settings) {
  auto url = remote::check(api_key, endpoint, words);
  if (!url) return std::unexpected(std::move(url.error()));
  return Qeth(std::move(*url), std::move(api_key), std::move(settings));
}

DecisionResult<DecisionResponse> Qeth::evaluate(const DecisionRequest& request, std::stop_token stop) const {
  // Checked here as well, so a direct caller cannot post an invalid request.
  if (auto valid = request.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto body = remote::post(endpoint_, api_key_, request.to_json_text(), settings_, stop, words);
  if (!body) return std::unexpected(std::move(body.error()));
  auto response = kit::json::from_text<DecisionResponse>(*body);
  if (!response) return fail("Qeth returned an invalid decision response.", response.error().to_string());
  if (auto checked = response->validate_for(request); !checked) return std::unexpected(std::move(checked.error()));
  // The parsed value is taken out of its wrapper, whose error type is the JSON reader's and not
  // that of this method's result.
  return std::move(*response);
}

}  // namespace brask::decision
