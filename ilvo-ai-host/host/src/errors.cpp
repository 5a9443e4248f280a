/*
 * Builds the host's error values and renders them in two forms: to_string gives a sentence for a
 * reader, and debug gives the variant name with its payload. A factory fills just the payload its
 * kind needs, and both renderers switch on the kind to decide which payload to read, so kind and
 * payload must agree. A run error can hold a tool error, whose own rendering is then nested inside
 * the run error's text.
 */
#include "ilvo/host/errors.h"

#include <array>

#include "kit/json/json.h"
#include "kit/text/quoted.h"

namespace ilvo::host {

namespace {

// Indexed by the numeric value of the kind in IlvoToolError::debug, so the order must follow the
// enum: value 1 has to be the kind that prints CaptureFailed. A list shorter than 14 would still
// compile and leave empty names at its end.
constexpr std::array<std::string_view, 14> tool_variant_names = {"Rpc",
                                                                 "CaptureFailed",
                                                                 "IncompleteCapture",
                                                                 "Artifact",
                                                                 "UnsupportedModality",
                                                                 "ObservationScope",
                                                                 "PinnedSessionMismatch",
                                                                 "ObservationImage",
                                                                 "VisualRecall",
                                                                 "Evidence",
                                                                 "WaitTimeout",
                                                                 "WaitTarget",
                                                                 "ActionArguments",
                                                                 "Join"};

// Has the same tie to the enum order as the tool names, here for RunError::debug.
constexpr std::array<std::string_view, 8> run_variant_names = {"Ilvo",        "Provider", "MissingApiKey", "Agent",
                                                               "Unavailable", "Protocol", "ChatIo",        "Runtime"};

// Mirrors the variant structure as Name(payload). The get_if results are dereferenced without a
// test, which relies on kind() naming the alternative that is actually held.
std::string client_error_debug(const client::ClientError& e) {
  using K = client::ClientError::Kind;
  switch (e.kind()) {
    case K::transport:
      return "Transport(" + kit::text::quoted(e.get_if<client::ClientError::Transport>()->message) + ")";
    case K::protocol:
      return "Protocol(" + kit::text::quoted(e.get_if<client::ClientError::Protocol>()->message) + ")";
    case K::rpc: {
      const auto& r = e.get_if<client::ClientError::Rpc>()->error();
      return "Rpc(" + rpc_error_debug(r) + ")";
    }
    case K::io:
      return "Io(" + kit::text::quoted(e.get_if<client::ClientError::Io>()->message) + ")";
    case K::json:
      return "Json(" + kit::text::quoted(e.get_if<client::ClientError::Json>()->error.to_string()) + ")";
    case K::argument:
      return "Argument(" + kit::text::quoted(e.get_if<client::ClientError::Argument>()->message) + ")";
  }
  // Reached only when no case matches. With no default in the switch, a compiler can warn about an
  // enumerator that has no case.
  return {};
}

}  // namespace

// Absent details end the text with "details: None }", while details holding the JSON number 5 end
// it with "details: Some(5) }".
std::string rpc_error_debug(const client::RpcError& r) {
  std::string details = "None";
  if (r.details) details = "Some(" + kit::json::to_text(*r.details) + ")";
  return "RpcError { id: " + kit::text::quoted(r.id) + ", code: " + std::to_string(r.code) +
         ", message: " + kit::text::quoted(r.message) + ", retryable: " + (r.retryable ? "true" : "false") +
         ", details: " + details + " }";
}

IlvoToolError IlvoToolError::rpc(client::ClientError error) {
  IlvoToolError e(Kind::rpc, {});
  e.client_ = std::move(error);
  return e;
}

// For this kind text_ carries the request id. The RPC error sits behind a shared pointer to const,
// so copies of the tool error share one payload that none of them can change.
IlvoToolError IlvoToolError::capture_failed(std::string request_id, client::RpcError error) {
  IlvoToolError e(Kind::capture_failed, std::move(request_id));
  e.rpc_error_ = std::make_shared<const client::RpcError>(std::move(error));
  return e;
}

// The text stays empty, since both renderers take the wording from the error code when they are
// called.
IlvoToolError IlvoToolError::artifact(std::error_code io_error) {
  IlvoToolError e(Kind::artifact, {});
  e.io_ = io_error;
  return e;
}

// Meant for kinds whose payload is text alone. The rpc and capture_failed kinds need their own
// factories, because the renderers dereference client_ and rpc_error_ without checking them.
IlvoToolError IlvoToolError::text(Kind kind, std::string text) { return IlvoToolError(kind, std::move(text)); }

std::string IlvoToolError::to_string() const {
  switch (kind_) {
    case Kind::rpc:
      return "Ilvo RPC v1 request failed: " + client_->to_string();
    case Kind::capture_failed:
      return "Ilvo RPC v1 capture " + text_ + " failed: " + client::to_string(*rpc_error_);
    case Kind::incomplete_capture:
      // Here text_ must name the thing that did not arrive, since it completes the sentence.
      return "Ilvo RPC v1 capture ended without " + text_;
    case Kind::artifact:
      return "Could not create or read the private capture artifact: " + io_.message();
    case Kind::unsupported_modality:
      // From this kind up to action_arguments the message leads with an upper-case code and a
      // colon, so text_ should not repeat that code.
      return "UNSUPPORTED_MODALITY: " + text_;
    case Kind::observation_scope:
      return "OBSERVATION_UNKNOWN: observation " + kit::text::quoted(text_) +
             " is not an available handle in this chat";
    case Kind::pinned_session_mismatch:
      return "PAGE_MISMATCH: observation response escaped pinned session " + kit::text::quoted(text_);
    case Kind::observation_image:
      return "OBSERVATION_TOO_LARGE: " + text_;
    case Kind::visual_recall:
      return "VISUAL_RECALL_INVALID: " + text_;
    case Kind::evidence:
      return "EVIDENCE_UNAVAILABLE: " + text_;
    case Kind::wait_timeout:
      return "WAIT_TIMEOUT: " + text_;
    case Kind::wait_target:
      return "WAIT_TARGET_INVALID: " + text_;
    case Kind::action_arguments:
      return "ACTION_ARGUMENTS_INVALID: " + text_;
    case Kind::join:
      return "Ilvo RPC v1 task could not be joined: " + text_;
  }
  return {};
}

std::string IlvoToolError::debug() const {
  const std::string name(tool_variant_names[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::rpc:
      return name + "(" + client_error_debug(*client_) + ")";
    case Kind::capture_failed:
      return name + " { request_id: " + kit::text::quoted(text_) + ", error: " + rpc_error_debug(*rpc_error_) + " }";
    // Needs its own case because text_ is empty for this kind, and the default branch would print
    // an empty payload.
    case Kind::artifact:
      return name + "(" + kit::text::quoted(io_.message()) + ")";
    case Kind::pinned_session_mismatch:
      return name + " { expected: " + kit::text::quoted(text_) + " }";
    default:
      return name + "(" + kit::text::quoted(text_) + ")";
  }
}

RunError RunError::ilvo(IlvoToolError error) {
  RunError e(Kind::ilvo, {});
  e.tool_ = std::move(error);
  return e;
}

// Stores the provider instead of finished text, because to_string and debug spell it through
// different functions.
RunError RunError::missing_api_key(ProviderKind provider) {
  RunError e(Kind::missing_api_key, {});
  e.provider_ = provider;
  return e;
}

RunError RunError::chat_io(std::error_code io_error) {
  RunError e(Kind::chat_io, {});
  e.io_ = io_error;
  return e;
}

std::string RunError::to_string() const {
  switch (kind_) {
    case Kind::ilvo:
      // Prefixes add up: a wait_timeout tool error with text "x" reads "Ilvo is not ready:
      // WAIT_TIMEOUT: x".
      return "Ilvo is not ready: " + tool_->to_string();
    case Kind::provider:
      return "Could not configure the model provider: " + text_;
    case Kind::missing_api_key:
      return "The " + std::string(word(provider_)) + " provider requires an API key";
    case Kind::agent:
      return "The agent run failed: " + text_;
    case Kind::unavailable:
      return "Ilvo is unavailable: " + text_;
    case Kind::protocol:
      return "The chat protocol failed: " + text_;
    case Kind::chat_io:
      return "The chat input or output stream failed: " + io_.message();
    case Kind::runtime:
      return "Could not start the AI runtime: " + text_;
  }
  return {};
}

std::string RunError::debug() const {
  const std::string name(run_variant_names[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::ilvo:
      return name + "(" + tool_->debug() + ")";
    case Kind::missing_api_key:
      return name + " { provider: " + std::string(debug_name(provider_)) + " }";
    case Kind::chat_io:
      return name + "(" + kit::text::quoted(io_.message()) + ")";
    // The remaining kinds hold text only. A new kind with another payload needs a case above, or
    // that payload will be missing from the output.
    default:
      return name + "(" + kit::text::quoted(text_) + ")";
  }
}

// Two wordings cover the error: configure has its own, and any other kind reads as a failure to
// load.
std::string ModelDiscoveryError::to_string() const {
  if (kind == Kind::configure)
    return "Could not configure " + std::string(word(provider)) + " model discovery: " + message;
  return "Could not load models from " + std::string(word(provider)) + ": " + message;
}

}  // namespace ilvo::host
