// The host's error values and the exact texts they render: the error of one
// browser tool call, of a whole run or chat, of model discovery and of the
// probe tool. `to_string()` is the display text that users and the model
// read; `debug()` the variant name with its payload; `source()` the error
// that caused it, where there is one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "ilvo/client/client_error.h"
#include "ilvo/client/envelope.h"
#include "ilvo/host/provider_kind.h"

namespace ilvo::host {

class IlvoToolError {
 public:
  enum class Kind : std::uint8_t {
    rpc,
    capture_failed,
    incomplete_capture,
    artifact,
    unsupported_modality,
    observation_scope,
    pinned_session_mismatch,
    observation_image,
    visual_recall,
    evidence,
    wait_timeout,
    wait_target,
    action_arguments,
    join,
  };

  static IlvoToolError rpc(client::ClientError error);
  static IlvoToolError capture_failed(std::string request_id, client::RpcError error);
  static IlvoToolError artifact(std::error_code io_error);
  // Every variant whose payload is one text (incomplete_capture and
  // unsupported_modality through join).
  static IlvoToolError text(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  // The text payload: the fixed text, handle, expected session, message; the
  // request id of capture_failed.
  const std::string& payload() const { return text_; }
  // The client error of the rpc variant (its source), else null.
  const client::ClientError* source() const { return client_ ? &*client_ : nullptr; }
  // The browser's error of the capture_failed variant, else null.
  const client::RpcError* capture_error() const { return rpc_error_.get(); }

  std::string to_string() const;
  std::string debug() const;

 private:
  IlvoToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<client::ClientError> client_;
  std::shared_ptr<const client::RpcError> rpc_error_;  // capture_failed: boxed
  std::error_code io_;
};

class RunError {
 public:
  enum class Kind : std::uint8_t { ilvo, provider, missing_api_key, agent, unavailable, protocol, chat_io, runtime };

  static RunError ilvo(IlvoToolError error);
  static RunError provider(std::string text) { return RunError(Kind::provider, std::move(text)); }
  static RunError missing_api_key(ProviderKind provider);
  static RunError agent(std::string text) { return RunError(Kind::agent, std::move(text)); }
  static RunError unavailable(std::string text) { return RunError(Kind::unavailable, std::move(text)); }
  static RunError protocol(std::string text) { return RunError(Kind::protocol, std::move(text)); }
  static RunError chat_io(std::error_code io_error);
  // A thread of the run could not start: "Could not start the AI runtime: "
  // and the system's text, as when the command's runtime cannot start.
  static RunError runtime(std::string system_text) { return RunError(Kind::runtime, std::move(system_text)); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return text_; }
  // The tool error of the ilvo variant (its source), else null.
  const IlvoToolError* source() const { return tool_ ? &*tool_ : nullptr; }

  std::string to_string() const;
  std::string debug() const;

 private:
  RunError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<IlvoToolError> tool_;
  ProviderKind provider_ = ProviderKind::openai;
  std::error_code io_;
};

struct ModelDiscoveryError {
  enum class Kind : std::uint8_t { configure, load, load_message };
  Kind kind = Kind::configure;
  ProviderKind provider = ProviderKind::openai;
  std::string message;  // load: the general error's own text

  // "Could not configure {} model discovery: {}" or "Could not load models
  // from {}: {}".
  std::string to_string() const;
};

// The debug form of the browser's error object, as the host's errors embed it.
std::string rpc_error_debug(const client::RpcError& error);

struct ModelProbeToolError {  // the one variant: the nonce did not match
  std::string to_string() const { return "the compatibility probe nonce did not match"; }
  std::string debug() const { return "NonceMismatch"; }
};

}  // namespace ilvo::host
