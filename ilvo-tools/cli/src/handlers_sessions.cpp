// Handlers of the browser, project, session, proxy and diagnostics tools
// (handlers.h).
#include <utility>
#include <variant>

#include "ilvo/mcp/handlers.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

// This handler and the next three take the client alone and make no ensure_runtime call. They
// therefore do not wait on the gate or fail because of it, which lets status be asked for even
// when the runtime is not ready.
HandlerOutcome status_tool(const client::IlvoClient& client) { return reply_outcome(client.status()); }

HandlerOutcome notifications_tool(const client::IlvoClient& client) {
  return reply_outcome(client.list_notifications());
}

HandlerOutcome list_projects_tool(const client::IlvoClient& client) { return reply_outcome(client.list_projects()); }

HandlerOutcome list_proxies_tool(const client::IlvoClient& client) { return reply_outcome(client.list_proxies()); }

HandlerOutcome list_sessions_tool(const ToolContext& context, const ListSessionsArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // The optional string becomes an optional view, with nullopt standing for no filter. The view
  // points into `arguments`, which has to stay alive for the whole call.
  return reply_outcome(context.client.list_sessions_in_project(
      arguments.project_id ? std::optional<std::string_view>(*arguments.project_id) : std::nullopt));
}

// Checks the lifetime before building the request. The gate still comes first, so when both would
// fail the caller sees the gate's error and not the refusal.
HandlerOutcome create_session_tool(const ToolContext& context, const CreateSessionArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  if (arguments.lifetime) {
    // get_if gives null for a lifetime of another kind, so only an inactivity timeout is tested. A
    // timeout of 0 is refused here without reaching the client, 1 is passed on, and an absent
    // lifetime skips the block and stays unset in the request. There is no upper limit at this
    // point.
    const auto* inactivity = std::get_if<client::InactivityLifetime>(&*arguments.lifetime);
    if (inactivity && inactivity->timeout_seconds == 0) {
      Object refusal;
      refusal.insert_or_assign("message", Value("timeout_seconds must be positive"));
      return std::unexpected(Value(std::move(refusal)));
    }
  }
  // The request's further settings (proxy alias, blocking) stay unset: the
  // tool does not offer them.
  const client::SessionCreateRequest request{.project_id = arguments.project_id,
                                             .group_id = arguments.group_id,
                                             .lifetime = arguments.lifetime,
                                             .name = arguments.name,
                                             .profile = arguments.profile};
  return reply_outcome(context.client.create_session(request));
}

// Takes PingSessionArguments because a session ID is all it needs; debug_state_tool shares the
// type for the same reason. A new field in that struct would therefore affect three tools.
HandlerOutcome close_session_tool(const ToolContext& context, const PingSessionArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.delete_session(arguments.session_id));
}

HandlerOutcome ping_session_tool(const ToolContext& context, const PingSessionArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.ping_session(arguments.session_id));
}

// `after` is passed as an optional view into the arguments, and nullopt means that no starting
// point was given. A missing limit becomes default_trace_limit, while a given one is forwarded
// unchanged, without applying the schema's range of 1 to 200 here.
HandlerOutcome session_trace_tool(const ToolContext& context, const SessionTraceArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.session_trace(
      arguments.session_id, arguments.after ? std::optional<std::string_view>(*arguments.after) : std::nullopt,
      arguments.limit.value_or(default_trace_limit)));
}

HandlerOutcome debug_state_tool(const ToolContext& context, const PingSessionArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.debug_state(arguments.session_id));
}

// An absent `since_request_id` is passed as nullopt, which differs from an empty string: the
// latter would arrive as a present but empty ID.
HandlerOutcome debug_bundle_tool(const ToolContext& context, const DebugBundleArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // Both flags default to false, as the tool's schema announces.
  return reply_outcome(context.client.debug_bundle(
      arguments.session_id,
      arguments.since_request_id ? std::optional<std::string_view>(*arguments.since_request_id) : std::nullopt,
      arguments.include_html.value_or(false), arguments.include_screenshot.value_or(false)));
}

HandlerOutcome network_request_tool(const ToolContext& context, const NetworkRequestArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.network_request(arguments.session_id, arguments.network_request_id));
}

// The session ID selects the target and travels separately, while network_capture_body builds the
// settings from the same arguments. A new setting has to be handled there, as this handler does
// not look at single fields.
HandlerOutcome network_capture_configure_tool(const ToolContext& context, const NetworkCaptureArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.network_capture_configure(arguments.session_id, network_capture_body(arguments)));
}

}  // namespace ilvo::mcp
