/*
 * Converts an IlvoToolError into the execution error the tool harness reports. tool_error_json
 * branches on the error's kind: browser failures go through rpc_failure_tool_error with their JSON
 * envelope, the host's own variants become a small domain object, and what is left is redacted.
 * Each path keeps the original error as the source, so everything needed from it has to be read
 * before it is moved into with_source.
 */
#include "ilvo/host/tool_error.h"

#include <array>
#include <utility>

#include "kit/json/json.h"
#include "kit/text/quoted.h"

namespace ilvo::host {

namespace tk = brask::harness::toolkit;

namespace {

using K = IlvoToolError::Kind;

// Maps a browser error code to the harness's kind by exact, case-sensitive match. A code without a
// row still gives a usable error, with kind other.
tk::ErrorKind browser_error_kind(std::string_view id) {
  struct Row {
    std::string_view id;
    tk::ErrorKind kind;
  };
  // Keep the size equal to the number of rows: a larger one would add rows with an empty id, which
  // an empty code would then match.
  static constexpr std::array<Row, 16> rows = {{
      {"TIMEOUT", tk::ErrorKind::timeout},
      {"RATE_LIMITED", tk::ErrorKind::rate_limited},
      {"REQUEST_CANCELLED", tk::ErrorKind::cancelled},
      {"INVALID_REQUEST", tk::ErrorKind::invalid_arguments},
      {"VALIDATION_FAILED", tk::ErrorKind::invalid_arguments},
      {"UNSUPPORTED_MODALITY", tk::ErrorKind::invalid_arguments},
      {"PAGE_NOT_FOUND", tk::ErrorKind::not_found},
      {"PROXY_NOT_FOUND", tk::ErrorKind::not_found},
      {"SESSION_NOT_FOUND", tk::ErrorKind::not_found},
      {"ACTIVE_PAGE_NOT_FOUND", tk::ErrorKind::not_found},
      {"ACTION_TARGET_NOT_FOUND", tk::ErrorKind::not_found},
      {"OBSERVATION_STALE", tk::ErrorKind::not_found},
      {"AGENT_UNHEALTHY", tk::ErrorKind::provider},
      {"BROWSER_UNAVAILABLE", tk::ErrorKind::provider},
      {"UPSTREAM_UNAVAILABLE", tk::ErrorKind::provider},
      {"SEMANTIC_EXTRACTION_FAILED", tk::ErrorKind::provider},
  }};
  for (const auto& r : rows)
    if (r.id == id) return r.kind;
  return tk::ErrorKind::other;
}

tk::RetryHint hint(bool retryable) { return retryable ? tk::RetryHint::yes : tk::RetryHint::no; }

struct Domain {
  std::string_view code;
  tk::ErrorKind kind;
  tk::RetryHint retry;
};

// The host's own error variants that reach the model as a domain error
// object; none for the other variants.
std::optional<Domain> domain_of(K kind) {
  // A kind that reaches the default gets no domain object; unless tool_error_json handled it
  // earlier, it ends in the redacted form.
  switch (kind) {
    case K::unsupported_modality:
      return Domain{"UNSUPPORTED_MODALITY", tk::ErrorKind::invalid_arguments, tk::RetryHint::no};
    case K::observation_scope:
      return Domain{"OBSERVATION_UNKNOWN", tk::ErrorKind::not_found, tk::RetryHint::no};
    case K::observation_image:
      return Domain{"OBSERVATION_TOO_LARGE", tk::ErrorKind::other, tk::RetryHint::unspecified};
    case K::visual_recall:
      return Domain{"VISUAL_RECALL_INVALID", tk::ErrorKind::invalid_arguments, tk::RetryHint::no};
    case K::evidence:
      return Domain{"EVIDENCE_UNAVAILABLE", tk::ErrorKind::invalid_arguments, tk::RetryHint::no};
    case K::wait_timeout:
      // The one row with a yes hint. Its JSON object still says retryable false, since
      // domain_object writes that for all codes.
      return Domain{"WAIT_TIMEOUT", tk::ErrorKind::timeout, tk::RetryHint::yes};
    case K::wait_target:
      return Domain{"WAIT_TARGET_INVALID", tk::ErrorKind::invalid_arguments, tk::RetryHint::no};
    case K::action_arguments:
      return Domain{"ACTION_ARGUMENTS_INVALID", tk::ErrorKind::invalid_arguments, tk::RetryHint::no};
    default:
      return std::nullopt;
  }
}

// Builds {"status":"error","error":{"id":...,"message":...,"retryable":false}}, the same outer
// shape that tool_error_json gives a failed capture. Both views are copied into strings, so they
// need to live only for the call.
kit::json::Value domain_object(std::string_view code, std::string_view message) {
  kit::json::Object inner;
  inner.push_back_unchecked("id", std::string(code));
  inner.push_back_unchecked("message", std::string(message));
  // False even where the execution error is retryable: the object tells the
  // model the same call will not succeed as it is.
  inner.push_back_unchecked("retryable", false);
  kit::json::Object outer;
  outer.push_back_unchecked("status", "error");
  outer.push_back_unchecked("error", std::move(inner));
  return outer;
}

// The model-facing wording, which differs from the display text for the
// modality, handle and the bare-text variants.
std::string domain_message(const IlvoToolError& error) {
  switch (error.kind()) {
    case K::unsupported_modality:
      return "Ilvo observation modality is unavailable: " + error.payload();
    case K::observation_scope:
      return "Observation " + kit::text::quoted(error.payload()) + " is not an available handle in this chat";
    default:
      return error.payload();
  }
}

// Takes ownership of source, so callers make this their last step with the error.
tk::ToolExecutionError with_source(tk::ToolExecutionError e, IlvoToolError source) {
  e.source = tk::make_source(std::move(source));
  return e;
}

}  // namespace

// Kind and retry come from different places: kind is looked up from code, retry is the browser's
// own flag. TIMEOUT with retryable false thus gives kind timeout with a no hint. The failure is
// passed on as the output whatever its shape; only the stale hint needs an envelope with an error
// object.
tk::ToolExecutionError rpc_failure_tool_error(const std::string& code, bool retryable, kit::json::Value failure,
                                              IlvoToolError source) {
  if (code == "OBSERVATION_STALE")
    if (auto* envelope = failure.if_object())
      if (auto* error = envelope->find("error"); error && error->if_object()) {
        kit::json::Value& details = (*error->if_object())["details"];
        // Details that are not an object are replaced by an empty one, so the hint has a place;
        // fields of an existing object stay.
        if (!details.if_object()) details = kit::json::Object{};
        // Overwrites a recovery text the browser may have sent.
        details.if_object()->insert_or_assign("recovery", std::string(stale_recovery_hint));
      }
  tk::ToolExecutionError e;
  e.message = "Ilvo RPC v1 returned " + code;
  e.output = tk::ToolOutput::json(std::move(failure));
  e.kind = browser_error_kind(code);
  e.retry = hint(retryable);
  e.code = code;
  return with_source(std::move(e), std::move(source));
}

tk::ToolExecutionError tool_error_json(IlvoToolError error) {
  using CK = client::ClientError::Kind;
  const K kind = error.kind();
  if (kind == K::rpc) {
    // Relies on an rpc error having a client error as its source; there is no null check here.
    const client::ClientError& client = *error.source();
    if (client.kind() == CK::transport) {
      auto e = tk::ToolExecutionError::visible("Ilvo RPC v1 request failed: " + client.to_string(),
                                               tk::ErrorKind::network, tk::RetryHint::yes);
      return with_source(std::move(e), std::move(error));
    }
    // A client error that is neither transport nor Rpc passes both branches and ends in the
    // redacted form at the bottom.
    if (const auto* rpc = client.get_if<client::ClientError::Rpc>()) {
      const client::RpcError& browser = rpc->error();
      // Code, flag and failure are taken out first, because browser is reached through error and
      // the call below moves error.
      std::string code = browser.id;
      const bool retryable = browser.retryable;
      auto failure = kit::json::to_value(rpc->failure());
      return rpc_failure_tool_error(code, retryable, std::move(failure), std::move(error));
    }
  } else if (kind == K::capture_failed) {
    // Relies on a capture_failed error carrying its capture error.
    const client::RpcError& browser = *error.capture_error();
    // Puts the bare capture error into an envelope, so that rpc_failure_tool_error can find its
    // error object and add the stale hint. The payload of this kind is the request id.
    kit::json::Object envelope;
    envelope.push_back_unchecked("status", "error");
    envelope.push_back_unchecked("request_id", error.payload());
    envelope.push_back_unchecked("error", kit::json::to_value(browser));
    std::string code = browser.id;
    const bool retryable = browser.retryable;
    return rpc_failure_tool_error(code, retryable, std::move(envelope), std::move(error));
  } else if (kind == K::pinned_session_mismatch) {
    auto e = tk::ToolExecutionError::visible(
        "Observation response did not remain in pinned session " + kit::text::quoted(error.payload()),
        tk::ErrorKind::other, tk::RetryHint::unspecified);
    e.code = "PAGE_MISMATCH";
    return with_source(std::move(e), std::move(error));
  } else if (auto domain = domain_of(kind)) {
    tk::ToolExecutionError e;
    e.message = domain_message(error);
    // For an unknown observation the object carries a fixed message, while e.message quotes the
    // handle. The view can point into error, so it is used before the move below.
    const std::string_view shown =
        kind == K::observation_scope ? observation_unknown_message : std::string_view(error.payload());
    e.output = tk::ToolOutput::json(domain_object(domain->code, shown));
    e.kind = domain->kind;
    e.retry = domain->retry;
    e.code = std::string(domain->code);
    return with_source(std::move(e), std::move(error));
  }
  // Internal failures (a malformed reply, I/O, JSON, an incomplete capture, an
  // artifact fault, a join): the full text stays in the message and source,
  // the model reads only the generic text.
  tk::ToolExecutionError e;
  e.message = error.to_string();
  e.kind = tk::ErrorKind::other;
  e.retry = tk::RetryHint::unspecified;
  return with_source(std::move(e), std::move(error)).redacted();
}

}  // namespace ilvo::host
