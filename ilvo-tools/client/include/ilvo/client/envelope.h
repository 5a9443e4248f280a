// The two envelopes of every reply of the browser's local RPC API: the
// success envelope `RpcResponse<T>` around a payload, and the failure
// envelope `RpcFailure` around an `RpcError`; plus `DeletedData`, the payload
// of a deletion.
//
// Every record of the RPC API follows the same JSON rules, all of them given
// by the kit::json record machinery: keys in declaration order when written;
// a missing key and `null` both leave an optional field absent; unknown keys
// skipped unless a record refuses them; a repeated key refused; an array of
// all field values accepted in place of the object; integers range-checked
// against their width. Read with kit::json::from_text / from_value, write with
// kit::json::to_text (compact) / to_value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/json/json.h"

namespace ilvo::client {

// What went wrong, as the browser reports it. Refuses unknown keys: the
// browser and the client agree on these five exactly.
struct RpcError {
  std::string id;  // upper-case error identifier
  std::uint32_t code = 0;
  std::string message;
  bool retryable = false;                   // the browser's judgement; carried, not acted on
  std::optional<kit::json::Value> details;  // left out when absent, never written as null

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// "ID: message".
std::string to_string(const RpcError& error);

// The success envelope. `T` is a payload record, or kit::json::Value for the
// untyped operations (whose `data` may be null but must be present).
template <class T>
struct RpcResponse {
  std::string status;      // "ok" in a valid reply; checked by the client, not here
  std::string request_id;  // must match the reply's X-Request-Id header
  T data{};

  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

// The failure envelope.
struct RpcFailure {
  std::string status;  // "error" in a valid reply
  std::string request_id;
  RpcError error;

  friend bool operator==(const RpcFailure&, const RpcFailure&) = default;
};

struct DeletedData {
  std::string deleted_id;

  friend bool operator==(const DeletedData&, const DeletedData&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::RpcError> = [] {
  using namespace kit::json;
  using ilvo::client::RpcError;
  return Record{"RpcError",
                deny_unknown,
                field("id", &RpcError::id),
                field("code", &RpcError::code),
                field("message", &RpcError::message),
                field("retryable", &RpcError::retryable),
                optional("details", &RpcError::details, omit_when_absent)};
}();

namespace kit::json {
template <class T>
constexpr auto record<ilvo::client::RpcResponse<T>> = [] {
  using R = ilvo::client::RpcResponse<T>;
  return Record{"RpcResponse", field("status", &R::status), field("request_id", &R::request_id),
                field("data", &R::data)};
}();
}  // namespace kit::json

template <>
inline constexpr auto kit::json::record<ilvo::client::RpcFailure> = [] {
  using namespace kit::json;
  using ilvo::client::RpcFailure;
  return Record{"RpcFailure", field("status", &RpcFailure::status), field("request_id", &RpcFailure::request_id),
                field("error", &RpcFailure::error)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::client::DeletedData> = [] {
  using namespace kit::json;
  return Record{"DeletedData", field("deleted_id", &ilvo::client::DeletedData::deleted_id)};
}();
