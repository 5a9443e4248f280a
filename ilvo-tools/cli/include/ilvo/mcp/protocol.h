// The JSON-RPC 2.0 messages of ilvo-mcp: success and error replies with their
// key orders, and the key under which a request id is registered.
//
// Key orders on the wire: a success reply is {"jsonrpc","id","result"}; an
// error reply is {"jsonrpc","error","id"}, its `error` being {"code",
// "message"[,"data"]}. Error messages are built without an id first (the
// dispatch of a tool call does not know it) and get the id appended last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

// JSON-RPC error codes that ilvo-mcp sends.
inline constexpr std::int64_t parse_error_code = -32700;
inline constexpr std::int64_t invalid_request_code = -32600;
inline constexpr std::int64_t method_not_found_code = -32601;
inline constexpr std::int64_t invalid_params_code = -32602;
inline constexpr std::int64_t internal_error_code = -32603;
inline constexpr std::int64_t unsupported_protocol_version_code = -32022;

// {"jsonrpc":"2.0","error":{"code":code,"message":message[,"data":data]}}:
// the error message without an id.
kit::json::Value jsonrpc_error(std::int64_t code, std::string_view message,
                               std::optional<kit::json::Value> data = std::nullopt);

// `jsonrpc_error` with `id` appended.
kit::json::Value jsonrpc_error_response(const kit::json::Value& id, std::int64_t code, std::string_view message,
                                        std::optional<kit::json::Value> data = std::nullopt);

// {"jsonrpc":"2.0","id":id,"result":result}.
kit::json::Value success_response(const kit::json::Value& id, kit::json::Value result);

// `message` (an object) with `id` appended as its last key. A message that is
// not an object is a programming error.
kit::json::Value attach_id(const kit::json::Value& id, kit::json::Value message);

// The text of `line`'s top-level `id` member as it stands there, when it is
// a number (of a repeated key, the last, as a parse keeps it); nothing
// otherwise. A reply echoes a numeric id that is no valid request id with
// this text: a Number cannot hold every such id exactly
// (18446744073709551616, 1.50, -0).
std::optional<std::string> numeric_id_text(std::string_view line);

// `message` (an object) as compact text with `id_text`, a JSON number's
// text, appended as its last key `id`, written as it is.
std::string attach_id_text(std::string_view id_text, const kit::json::Value& message);

// The text a request id is registered under: "s:" and a string id, "i:" and
// the decimal form of an integer that fits a signed 64-bit integer, "u:" and
// that of a larger unsigned one; nothing for any other value. So the string
// "1" and the number 1 are different requests.
std::optional<std::string> request_key(const kit::json::Value& id);

}  // namespace ilvo::mcp
