// The tool handlers: each turns one tool's argument record, or the client
// request converted from it (argument_checks.h), into one operation of the
// local RPC client and returns the structured value of the call.
//
// Every handler but those of ilvo_status and ilvo_notifications first runs
// the runtime gate; when it fails the handler returns the ILVO_STARTUP_ERROR
// payload and sends nothing. A client failure becomes
// `client_error_payload` (the browser's failure envelope, or
// ILVO_CLIENT_ERROR); a reply becomes its envelope {"status","request_id",
// "data"}. What a result adds to the value (images, links, Markdown text) is
// the dispatch's step (results.h).
#pragma once

#include "ilvo/client/capture_stream.h"
#include "ilvo/client/client.h"
#include "ilvo/client/page_read.h"
#include "ilvo/client/requests.h"
#include "ilvo/mcp/argument_checks.h"
#include "ilvo/mcp/arguments.h"
#include "ilvo/mcp/results.h"
#include "ilvo/mcp/runtime_gate.h"

namespace ilvo::mcp {

// What every gated handler works with: the shared gate and the worker's
// client.
struct ToolContext {
  const RuntimeGate& gate;
  const client::IlvoClient& client;
};

// A client reply as a handler outcome: the envelope, or the failure's
// payload.
template <class T>
HandlerOutcome reply_outcome(const client::Result<client::RpcResponse<T>>& reply) {
  if (!reply) return std::unexpected(client_error_payload(reply.error()));
  return encode_rpc_reply(*reply);
}

// Page and observation tools.
HandlerOutcome attach_page_tool(const ToolContext& context, const client::PageAttachRequest& request);
HandlerOutcome navigate_tool(const ToolContext& context, const NavigateObservationArguments& arguments);
HandlerOutcome read_page_tool(const ToolContext& context, const client::PageReadRequest& request);
HandlerOutcome page_action_tool(const ToolContext& context, const PageActionCall& call);
HandlerOutcome screenshot_tool(const ToolContext& context, const ScreenshotRequest& request);
HandlerOutcome observe_tool(const ToolContext& context, const ObservationRequest& request);
HandlerOutcome find_tool(const ToolContext& context, const ObservationFindArguments& arguments);
HandlerOutcome observation_action_tool(const ToolContext& context, const ObservationActionArguments& arguments);

// ilvo_capture: reads the whole event stream. Success is
// {"request_id","exit_code","events"} (exit_code 1 when the stream recorded
// none). A stream that fails part way, or ends before capture.finished, is
// the error value {"status":"error","request_id","error","events"} with the
// events read so far; `error` is the browser's RPC error object, or
// {"id":"ILVO_CLIENT_ERROR","message"}, or {"id":"INCOMPLETE_CAPTURE_STREAM",
// "message":"Ilvo capture stream ended before capture.finished"}. A capture
// refused before its stream starts is `client_error_payload`, without events.
// Once the stream starts the events go into `events`, and the record holds
// its marker where they stand (`assemble_capture_result` puts them back).
HandlerOutcome capture_tool(const ToolContext& context, const client::CaptureRequest& request,
                            std::optional<PrewrittenEvents>& events);

// Browser, project, session, proxy and diagnostics tools. The first two
// never run the gate (they report on a browser that may not run); for
// ilvo_list_projects and ilvo_list_proxies the dispatch runs it.
HandlerOutcome status_tool(const client::IlvoClient& client);
HandlerOutcome notifications_tool(const client::IlvoClient& client);
HandlerOutcome list_projects_tool(const client::IlvoClient& client);
HandlerOutcome list_proxies_tool(const client::IlvoClient& client);
HandlerOutcome list_sessions_tool(const ToolContext& context, const ListSessionsArguments& arguments);
// After the gate, an inactivity lifetime of 0 seconds is refused with the
// value {"message":"timeout_seconds must be positive"} and nothing is sent.
HandlerOutcome create_session_tool(const ToolContext& context, const CreateSessionArguments& arguments);
HandlerOutcome close_session_tool(const ToolContext& context, const PingSessionArguments& arguments);
HandlerOutcome ping_session_tool(const ToolContext& context, const PingSessionArguments& arguments);
// An absent `limit` is sent as 200.
inline constexpr std::uint64_t default_trace_limit = 200;
HandlerOutcome session_trace_tool(const ToolContext& context, const SessionTraceArguments& arguments);
HandlerOutcome debug_state_tool(const ToolContext& context, const PingSessionArguments& arguments);
HandlerOutcome debug_bundle_tool(const ToolContext& context, const DebugBundleArguments& arguments);
HandlerOutcome network_request_tool(const ToolContext& context, const NetworkRequestArguments& arguments);
HandlerOutcome network_capture_configure_tool(const ToolContext& context, const NetworkCaptureArguments& arguments);

}  // namespace ilvo::mcp
