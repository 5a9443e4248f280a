/*
 * Sends one decision request to the backend its profile names and returns the reply as a parsed
 * JSON value. The request is measured once as text, then goes either over HTTP to Qeth or to the
 * local worker. For the local path, prepare_request checks the typed request and answers the
 * questions that leave nothing to decide, so that the worker sees only the rest. All failures come
 * back as provider errors.
 */
#include "ilvo/host/delegate/dispatch.h"

#include "kit/http/client.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::host::delegate {

namespace bd = brask::decision;
using kit::json::Value;

namespace {

std::unexpected<RunError> provider(std::string text) { return std::unexpected(RunError::provider(std::move(text))); }

// Null and whitespace-only strings count as blank. A value of another JSON type does not, since
// the pointer is then null.
bool blank_instructions(const Value& instructions) {
  if (instructions.is_null()) return true;
  const std::string* text = instructions.if_string();
  return text && kit::text::trim(*text).empty();
}

const Value& instructions_of(const bd::Question& question) {
  return std::visit([](const auto& q) -> const Value& { return q.instructions; }, question);
}

}  // namespace

DispatchResult dispatch_decision(const Value& request, const ResolvedProfile& profile, const DelegateSettings& settings,
                                 std::stop_token stop) {
  // The text is built before the backend is chosen, so the size limit holds for both. The local
  // path uses it for this check alone and passes on the parsed request.
  std::string body = kit::json::to_text(request);
  if (body.size() > max_decision_request_bytes)
    return provider("Decision context exceeds the request limit; focus the task explicitly.");
  if (const auto* qeth = std::get_if<QethBackend>(&profile.backend))
    return qeth_decision(std::move(body), *qeth, settings, std::move(stop));
  return local_decision(request, std::get<LocalBackend>(profile.backend), std::move(stop));
}

DispatchResult qeth_decision(std::string body, const QethBackend& backend, const DelegateSettings& settings,
                             std::stop_token stop) {
  kit::http::Request request;
  request.method = "POST";
  request.url = backend.endpoint;
  // The key goes in this header only: no message or log ever shows it.
  request.headers = {{"Authorization", "Bearer " + backend.api_key}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  // The one limit on the whole exchange, so a silent server cannot hold the
  // run lock (and every later delegation) for ever.
  request.timeout = settings.qeth_timeout;
  request.body_limit = max_qeth_reply_bytes;
  // No redirect is allowed, so the bearer key is not carried on to another address.
  request.max_redirects = 0;
  request.ca_bundle = settings.ca_bundle;

  auto stream = kit::http::Client::open(request, stop);
  if (!stream) return provider("Qeth request failed or timed out. No decision was executed.");
  const int status = stream->head().status;
  if (status < 200 || status > 299)
    return provider("Qeth returned HTTP " + std::to_string(status) +
                    ". Check the API key, access, and request limits.");
  std::string reply;
  for (;;) {
    // Three outcomes: an error, an empty optional at the end of the body, or a piece of it. The
    // reply is parsed only after the end was seen, so a broken transfer is never read as a short
    // answer.
    auto chunk = stream->next_chunk();
    if (!chunk) {
      if (chunk.error().kind == kit::http::ErrorKind::too_large)
        return provider("Qeth response exceeded the size limit.");
      return provider("Could not read the Qeth response.");
    }
    if (!*chunk) break;
    reply += **chunk;
  }
  // Only the JSON syntax is checked here; whether the fields make up a decision reply is for the
  // reader of the value.
  auto value = kit::json::from_text<Value>(reply);
  if (!value) return provider("Qeth returned an invalid response.");
  return std::move(*value);
}

std::expected<PreparedRequest, RunError> prepare_request(bd::DecisionRequest request) {
  constexpr std::string_view bounded = "Local decisions require a bounded request with 1 to 64 questions.";
  if (request.questions.empty() || request.questions.size() > bd::max_questions) return provider(std::string(bounded));
  if (request.to_json_text().size() > bd::max_request_bytes) return provider(std::string(bounded));

  PreparedRequest prepared;
  // This runs before single-option questions are taken out, so those need an ID and instructions
  // too.
  for (const auto& [id, question] : request.questions)
    if (kit::text::trim(id).empty() || blank_instructions(instructions_of(question)))
      return provider("Decision questions need IDs and instructions.");
  for (auto it = request.questions.begin(); it != request.questions.end();) {
    const auto* choice = std::get_if<bd::ChoiceQuestion>(&it->second);
    // A question with one option needs no model: if its only label is "e5", the answer is "e5"
    // with probability 1 and confidence 1. A blank label is not answered here and stays in the
    // request for validate() to judge.
    if (choice && choice->criteria.size() == 1 && !kit::text::trim(choice->criteria.begin()->first).empty()) {
      const std::string& label = choice->criteria.begin()->first;
      prepared.deterministic.emplace(it->first, bd::ChoiceAnswer{label, {{label, 1.0}}, 1.0});
      // `label` refers into the question being erased, so the answer must have been stored first.
      // erase gives the next iterator, which is why only the other branch increments.
      it = request.questions.erase(it);
    } else {
      ++it;
    }
  }
  if (auto valid = request.validate(); !valid) return provider(std::move(valid.error().message));
  prepared.request = std::move(request);
  return prepared;
}

}  // namespace ilvo::host::delegate
