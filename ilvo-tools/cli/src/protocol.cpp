/*
 * Builds JSON-RPC replies and handles the ids they carry. An error begins as an object without an
 * id; the id is then attached as a JSON value, or by attach_id_text as the exact characters of the
 * request, which numeric_id_text picks out of the raw line. request_key turns an id into a string
 * that can be compared. The functions share no state.
 */
#include "ilvo/mcp/protocol.h"

#include <cassert>
#include <limits>
#include <utility>

#include "kit/json/reader.h"
#include "kit/json/writer.h"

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

// Gives the id as it is spelled in the line, so 1.0 stays 1.0. The last top-level id decides:
// {"id":"a","id":7} gives 7, {"id":7,"id":"a"} gives nothing, as does a line that is not an object
// or breaks off inside one.
std::optional<std::string> numeric_id_text(std::string_view line) {
  kit::json::Reader reader(line, kit::json::kMaxDepth, kit::json::OutOfRange::infinity);
  kit::json::Next next;
  if (!reader.peek(next) || next != kit::json::Next::object || !reader.begin_object()) return std::nullopt;
  std::optional<std::string> text;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!reader.next_key(key, more)) return std::nullopt;
    if (!more) return text;
    const bool is_id = key == "id";  // the view lasts only until the next call
    if (!reader.colon() || !reader.peek(next)) return std::nullopt;
    if (is_id && next == kit::json::Next::number) {
      kit::json::Number number;
      std::string_view number_text;
      if (!reader.read_number_text(number, number_text)) return std::nullopt;
      text.emplace(number_text);
      continue;
    }
    if (is_id) text.reset();  // a later id of another kind replaces it
    if (!reader.skip_value()) return std::nullopt;
  }
}

// Splices the id in as raw JSON without checking it, so it must be valid JSON text and the message
// must not have an id yet. {"error":1} with 1.0 becomes {"error":1,"id":1.0}.
std::string attach_id_text(std::string_view id_text, const Value& message) {
  assert(message.is_object() && "RPC error is an object");
  std::string out = kit::json::to_compact(message);
  out.pop_back();  // the closing brace
  if (!message.as_object().empty()) out.push_back(',');
  out += "\"id\":";
  out += id_text;
  out.push_back('}');
  return out;
}

// The prefix keeps the string "7" (s:7) apart from the number 7 (i:7). Null and fractional ids get
// no key.
std::optional<std::string> request_key(const Value& id) {
  if (const auto* s = id.if_string()) return "s:" + *s;
  const auto* n = id.if_number();
  if (!n) return std::nullopt;
  if (n->is_i64()) return "i:" + std::to_string(n->i64());
  if (n->is_u64()) {
    const auto u = n->u64();
    // A value that fits the signed range gets the same i: key whichever way the number is stored.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "i:" + std::to_string(u);
    return "u:" + std::to_string(u);
  }
  return std::nullopt;
}

}  // namespace ilvo::mcp
