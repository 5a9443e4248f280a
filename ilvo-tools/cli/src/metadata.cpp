/*
 * Tells stateless requests, which carry their protocol data in `_meta`, from legacy ones that
 * depend on an earlier initialize. The shared helpers for the version list and client info also
 * serve the handshake and discovery, so both routes apply the same rules.
 */
#include "ilvo/mcp/metadata.h"

#include <utility>

#include "ilvo/mcp/protocol.h"

namespace ilvo::mcp {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

namespace {

constexpr std::string_view protocol_version_key = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view client_capabilities_key = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view client_info_key = "io.modelcontextprotocol/clientInfo";

}  // namespace

Value supported_versions_value() {
  Array versions;
  versions.reserve(supported_protocol_versions.size());
  for (const auto v : supported_protocol_versions) versions.emplace_back(v);
  return Value(std::move(versions));
}

bool client_info_is_valid(const Value& value) {
  const auto* name = value.find("name");
  const auto* version = value.find("version");
  return name && name->is_string() && version && version->is_string();
}

// Returns true for a valid stateless request, false for a legacy one, and otherwise a JSON-RPC
// error. False is a success value, so test the expected itself before its content.
std::expected<bool, Value> check_request_metadata(const std::optional<std::string>& negotiated_version,
                                                  const Object& params) {
  const Value* meta = params.find("_meta");
  // The version key decides, not `_meta` itself: {"_meta":{"progressToken":1}} still counts as
  // legacy.
  const Value* requested = meta ? meta->find(protocol_version_key) : nullptr;
  if (!requested) {
    // No stateless metadata: a legacy request, once `initialize` succeeded.
    if (negotiated_version) return false;
    Object data;
    data.insert_or_assign("supported", supported_versions_value());
    return std::unexpected(jsonrpc_error(invalid_params_code,
                                         "Missing MCP request metadata; modern clients must send protocolVersion and "
                                         "clientCapabilities, while legacy clients must initialize first",
                                         Value(std::move(data))));
  }
  if (!requested->is_string())
    return std::unexpected(
        jsonrpc_error(invalid_params_code, "io.modelcontextprotocol/protocolVersion must be a string"));
  const Value* capabilities = meta->find(client_capabilities_key);
  if (!capabilities || !capabilities->is_object())
    return std::unexpected(
        jsonrpc_error(invalid_params_code, "io.modelcontextprotocol/clientCapabilities must be an object"));
  // Client info is optional here, unlike in initialize, but must be valid when present.
  if (const Value* info = meta->find(client_info_key); info && !client_info_is_valid(*info))
    return std::unexpected(jsonrpc_error(
        invalid_params_code, "io.modelcontextprotocol/clientInfo must contain string name and version fields"));
  // Tested last, so malformed metadata is reported before a version mismatch. Legacy versions are
  // refused too if sent this way, and the error lists the supported ones so that the client can
  // choose again.
  if (requested->as_string() != stateless_protocol_version) {
    Object data;
    data.insert_or_assign("supported", supported_versions_value());
    data.insert_or_assign("requested", *requested);
    return std::unexpected(
        jsonrpc_error(unsupported_protocol_version_code, "Unsupported protocol version", Value(std::move(data))));
  }
  return true;
}

}  // namespace ilvo::mcp
