#include "ilvo/mcp/protocol.h"

#include <cassert>
#include <limits>
#include <utility>

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

Value jsonrpc_error(std::int64_t code, std::string_view message, std::optional<Value> data) {
  Object error;
  error.reserve(3);
  error.insert_or_assign("code", Value(static_cast<long long>(code)));
  error.insert_or_assign("message", Value(message));
  if (data) error.insert_or_assign("data", std::move(*data));
  Object out;
  out.reserve(3);
  out.insert_or_assign("jsonrpc", Value("2.0"));
  out.insert_or_assign("error", Value(std::move(error)));
  return Value(std::move(out));
}

Value jsonrpc_error_response(const Value& id, std::int64_t code, std::string_view message, std::optional<Value> data) {
  return attach_id(id, jsonrpc_error(code, message, std::move(data)));
}

Value success_response(const Value& id, Value result) {
  Object out;
  out.reserve(3);
  out.insert_or_assign("jsonrpc", Value("2.0"));
  out.insert_or_assign("id", id);
  out.insert_or_assign("result", std::move(result));
  return Value(std::move(out));
}

Value attach_id(const Value& id, Value message) {
  assert(message.is_object() && "RPC error is an object");
  message.as_object().insert_or_assign("id", id);
  return message;
}

std::optional<std::string> request_key(const Value& id) {
  if (const auto* s = id.if_string()) return "s:" + *s;
  const auto* n = id.if_number();
  if (!n) return std::nullopt;
  if (n->is_i64()) return "i:" + std::to_string(n->i64());
  if (n->is_u64()) {
    const auto u = n->u64();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "i:" + std::to_string(u);
    return "u:" + std::to_string(u);
  }
  return std::nullopt;
}

}  // namespace ilvo::mcp
