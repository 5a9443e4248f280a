/*
 * Answers the legacy initialize handshake and builds the stateless discovery result, and applies
 * cancellation notifications. Both answers use the same capabilities and instructions, so a client
 * sees the same server by either route. Only the handshake changes ServerState, by storing the
 * negotiated version.
 */
#include "ilvo/mcp/lifecycle.h"

#include <algorithm>
#include <utility>

#include "ilvo/mcp/metadata.h"
#include "ilvo/mcp/protocol.h"
#include "ilvo/mcp/server_info.h"
#include "ilvo/mcp/tools_list.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

Value server_capabilities() {
  Object tools;
  tools.insert_or_assign("listChanged", Value(false));
  Object capabilities;
  capabilities.insert_or_assign("tools", Value(std::move(tools)));
  return Value(std::move(capabilities));
}

// All parameters are checked before the state is touched, so a rejected initialize leaves an
// earlier negotiated version in place.
Value handle_initialize(ServerState& state, const Value& id, const Object& params) {
  const Value* requested = params.find("protocolVersion");
  if (!requested || !requested->is_string())
    return jsonrpc_error_response(id, invalid_params_code, "protocolVersion is required");
  const Value* capabilities = params.find("capabilities");
  const Value* client_info = params.find("clientInfo");
  if (!capabilities || !capabilities->is_object() || !client_info || !client_info_is_valid(*client_info))
    return jsonrpc_error_response(id, invalid_params_code,
                                  "capabilities must be an object and clientInfo must contain string name and version "
                                  "fields");

  const std::string& asked = requested->as_string();
  const bool known = std::ranges::find(legacy_protocol_versions, asked) != legacy_protocol_versions.end();
  // A version in the legacy list is echoed back. An unknown one, say "1900-01-01", is no error:
  // the server offers the first list entry, so that entry's position matters.
  state.negotiated_version = known ? asked : std::string(legacy_protocol_versions[0]);

  Object result;
  result.reserve(4);
  result.insert_or_assign("protocolVersion", Value(*state.negotiated_version));
  result.insert_or_assign("capabilities", server_capabilities());
  result.insert_or_assign("serverInfo", server_info(state.version));
  result.insert_or_assign("instructions", Value(server_instructions));
  return success_response(id, Value(std::move(result)));
}

Value discover_result(std::string_view version) {
  Object result;
  result.reserve(7);
  result.insert_or_assign("resultType", Value("complete"));
  result.insert_or_assign("supportedVersions", supported_versions_value());
  result.insert_or_assign("capabilities", server_capabilities());
  result.insert_or_assign("_meta", result_meta(version));
  result.insert_or_assign("instructions", Value(server_instructions));
  result.insert_or_assign("ttlMs", Value(tools_list_ttl_ms));
  result.insert_or_assign("cacheScope", Value("public"));
  return Value(std::move(result));
}

// Notifications get no reply, so an unknown method, a missing requestId or an ID that yields no
// key is silently dropped.
void handle_notification(std::string_view method, const Object& params, ActiveRequests& registry) {
  if (method != "notifications/cancelled") return;
  const Value* request_id = params.find("requestId");
  if (!request_id) return;
  if (auto key = request_key(*request_id)) registry.cancel(*key);
}

}  // namespace ilvo::mcp
