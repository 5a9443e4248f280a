// The methods that are not tool calls: the legacy handshake `initialize`,
// the stateless discovery `server/discover`, and notifications. (`tools/list`
// is tools_list.h; `ping` is answered by the server loop.) None of them
// contacts or starts the browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ilvo/mcp/active_requests.h"
#include "kit/json/value.h"

namespace ilvo::mcp {

// The text both handshakes give the client.
inline constexpr std::string_view server_instructions =
    "Use ilvo_read for bounded semantic reading and research. Use observations and refs for interaction, and request "
    "screenshots only when visual state matters. Reuse returned page and session IDs explicitly; all browser work runs "
    "through the installed Ilvo app.";

// What the server loop keeps between requests.
struct ServerState {
  std::string version;                            // the program's version text
  std::optional<std::string> negotiated_version;  // set by each successful `initialize`, never cleared
};

// {"tools":{"listChanged":false}}: the tool list never changes.
kit::json::Value server_capabilities();

// Answers `initialize` (the whole reply, with `id`). Requires a string
// protocolVersion ("protocolVersion is required"), then an object
// capabilities and a clientInfo with string name and version. A known legacy
// version is answered as asked, anything else with the newest legacy one;
// the answer becomes the negotiated version.
kit::json::Value handle_initialize(ServerState& state, const kit::json::Value& id, const kit::json::Object& params);

// The result of `server/discover` (stateless requests only): resultType,
// supportedVersions, capabilities, _meta, instructions, ttlMs, cacheScope.
kit::json::Value discover_result(std::string_view version);

// Acts on a notification, never answering: "notifications/cancelled" sets
// the cancel flag of the active request named by params.requestId; every
// other notification, and a cancellation naming no active request, is
// ignored.
void handle_notification(std::string_view method, const kit::json::Object& params, ActiveRequests& registry);

}  // namespace ilvo::mcp
