// The tool dispatch (dispatch.h) and the tool table.
#include <array>
#include <utility>

#include "ilvo/mcp/catalog.h"
#include "ilvo/mcp/dispatch.h"
#include "ilvo/mcp/protocol.h"

namespace ilvo::mcp {

using kit::json::Value;

namespace {

// The argument record of a tool, or its INVALID_ARGUMENTS payload.
template <class Arguments>
std::expected<Arguments, Value> read_arguments(const Value& arguments) {
  auto record = parse_tool_arguments<Arguments>(arguments);
  if (!record) return std::unexpected(error_payload(record.error()));
  return std::move(*record);
}

// Reads the record, converts it into the client request with `convert`,
// and runs `handler` on the result; the first failure is the outcome.
template <class Arguments, class Convert, class Handler>
HandlerOutcome run_converted(const ToolContext& context, const Value& arguments, Convert convert, Handler handler) {
  // A reading failure is already a payload, so it is passed on as it is; a conversion failure
  // further down is still a typed error and has to go through error_payload first.
  auto record = read_arguments<Arguments>(arguments);
  if (!record) return std::unexpected(std::move(record.error()));
  // The conversion consumes the record, so nothing may read it after this step. The handler sees
  // only the converted request.
  auto request = convert(std::move(*record));
  if (!request) return std::unexpected(error_payload(request.error()));
  return handler(context, *request);
}

// Takes the same path as run_converted without the conversion: the handler gets the argument
// record as it was read, so a reading failure is the only one that can come before the handler
// runs.
template <class Arguments, class Handler>
HandlerOutcome run_record(const ToolContext& context, const Value& arguments, Handler handler) {
  auto record = read_arguments<Arguments>(arguments);
  if (!record) return std::unexpected(std::move(record.error()));
  return handler(context, *record);
}

// A tool without arguments whose handler needs only the client; `gated`
// runs the runtime gate first.
template <class Handler>
HandlerOutcome run_empty(const ToolContext& context, const Value& arguments, bool gated, Handler handler) {
  // The arguments are checked before the gate, so a call with a stray member fails on that member
  // whether or not the runtime is ready.
  if (auto empty = check_empty_arguments(arguments); !empty) return std::unexpected(error_payload(empty.error()));
  // Status and notifications pass false and answer without the gate; the project and proxy lists
  // pass true. The handler receives only the client, so it could not run the gate itself.
  if (gated)
    if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return handler(context.client);
}

// The screenshot goes inline only when the caller named no file for it.
ResultShaping screenshot_shaping(const Value& arguments) {
  // An absent member and an explicit null both count as naming no file. This looks at the raw
  // arguments, so a shaping is chosen even when reading or converting them has failed.
  const Value* uri = arguments.find("output_uri");
  return !uri || uri->is_null() ? ResultShaping::screenshot_image : ResultShaping::plain;
}

// try_from accepts several record types, so its bare name could not be deduced as the Convert
// argument; each lambda settles on one of them.
constexpr auto convert_capture = [](CaptureArguments a) { return try_from(std::move(a)); };
constexpr auto convert_attach = [](PageAttachArguments a) { return try_from(std::move(a)); };
constexpr auto convert_read = [](PageReadArguments a) { return try_from(std::move(a)); };

// Each row ties a tool name to its argument record, its conversion if it has one, its handler and,
// where one is given, the shaping of the result. The array size is tool_count: a row too many does
// not compile, while a row too few would leave a value-initialised entry at the end.
const std::array<ToolRoute, tool_count> routes{{
    {"ilvo_status",
     [](const ToolContext& c, const Value& a) { return ToolOutcome{run_empty(c, a, false, status_tool)}; }},
    {"ilvo_notifications",
     [](const ToolContext& c, const Value& a) { return ToolOutcome{run_empty(c, a, false, notifications_tool)}; }},
    {"ilvo_capture",
     [](const ToolContext& c, const Value& a) {
       // The events start absent and are handed to capture_tool by reference. When the arguments
       // are refused capture_tool never runs, so the events stay absent and call_tool assembles
       // the failure like that of other tools.
       ToolOutcome out{{}, ResultShaping::capture, std::nullopt};
       // The lambda adds the events argument that the common handler signature has no place for.
       // Capturing out by reference is sound because run_converted calls the handler before it
       // returns.
       out.outcome = run_converted<CaptureArguments>(
           c, a, convert_capture, [&out](const ToolContext& context, const client::CaptureRequest& request) {
             return capture_tool(context, request, out.events);
           });
       return out;
     }},
    {"ilvo_page_attach",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_converted<PageAttachArguments>(c, a, convert_attach, attach_page_tool)};
     }},
    {"ilvo_navigate",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<NavigateObservationArguments>(c, a, navigate_tool),
                          ResultShaping::observation_image};
     }},
    {"ilvo_read",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_converted<PageReadArguments>(c, a, convert_read, read_page_tool),
                          ResultShaping::read_markdown};
     }},
    {"ilvo_page_action",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_converted<PageActionArguments>(c, a, page_action_request, page_action_tool)};
     }},
    {"ilvo_take_screenshot",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_converted<ScreenshotArguments>(c, a, screenshot_request, screenshot_tool),
                          screenshot_shaping(a)};
     }},
    {"ilvo_observe",
     [](const ToolContext& c, const Value& a) {
       // observation_request decides between a named page and the current page, so observe_tool
       // receives that choice already made.
       return ToolOutcome{run_converted<ObservationArguments>(c, a, observation_request, observe_tool),
                          ResultShaping::observation_image};
     }},
    {"ilvo_find", [](const ToolContext& c,
                     const Value& a) { return ToolOutcome{run_record<ObservationFindArguments>(c, a, find_tool)}; }},
    {"ilvo_action",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<ObservationActionArguments>(c, a, observation_action_tool),
                          ResultShaping::observation_image};
     }},
    {"ilvo_list_projects",
     [](const ToolContext& c, const Value& a) { return ToolOutcome{run_empty(c, a, true, list_projects_tool)}; }},
    {"ilvo_list_sessions",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<ListSessionsArguments>(c, a, list_sessions_tool)};
     }},
    {"ilvo_create_session",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<CreateSessionArguments>(c, a, create_session_tool)};
     }},
    {"ilvo_close_session",
     [](const ToolContext& c, const Value& a) {
       // Closing a session, pinging it and reading its debug state share one argument record; a
       // member added to it would be accepted by all three tools.
       return ToolOutcome{run_record<PingSessionArguments>(c, a, close_session_tool)};
     }},
    {"ilvo_ping_session",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<PingSessionArguments>(c, a, ping_session_tool)};
     }},
    {"ilvo_list_proxies",
     [](const ToolContext& c, const Value& a) { return ToolOutcome{run_empty(c, a, true, list_proxies_tool)}; }},
    {"ilvo_session_trace",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<SessionTraceArguments>(c, a, session_trace_tool)};
     }},
    {"ilvo_debug_state",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<PingSessionArguments>(c, a, debug_state_tool)};
     }},
    {"ilvo_debug_bundle",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<DebugBundleArguments>(c, a, debug_bundle_tool)};
     }},
    {"ilvo_network_request",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<NetworkRequestArguments>(c, a, network_request_tool)};
     }},
    {"ilvo_network_capture_configure",
     [](const ToolContext& c, const Value& a) {
       return ToolOutcome{run_record<NetworkCaptureArguments>(c, a, network_capture_configure_tool)};
     }},
}};

// Searches the same catalog that tools/list returns, so a tool that is not advertised cannot be
// called even if it has a route. Entries without a string name are passed over.
bool in_catalog(std::string_view name) {
  for (const Value& entry : mcp_tool_catalog()) {
    const Value* entry_name = entry.find("name");
    if (entry_name && entry_name->is_string() && entry_name->as_string() == name) return true;
  }
  return false;
}

// Holds no state and only forwards, so one const instance can be shared by the worker threads.
class BrowserToolDispatch final : public ToolDispatch {
 public:
  // The qualification matters: a plain call_tool here would find this member first and call itself
  // without end.
  ToolCallOutcome call_tool(const ToolCallContext& call) const override { return mcp::call_tool(call); }
};

}  // namespace

// The span looks into the static table and copies nothing, so it needs no owner.
std::span<const ToolRoute> tool_routes() { return routes; }

// Checks the name, the catalog, the arguments and the route in that order, then runs the tool. A
// failure in those checks is a JSON-RPC error without an id, which the worker attaches; a failure
// of the tool itself goes to the assembling functions together with the successes.
ToolCallOutcome call_tool(const ToolCallContext& call) {
  const Value* name = call.params.find("name");
  if (!name || !name->is_string()) return std::unexpected(jsonrpc_error(invalid_params_code, "Tool name is required"));
  const std::string& tool = name->as_string();
  if (!in_catalog(tool)) return std::unexpected(jsonrpc_error(invalid_params_code, "Unknown tool: " + tool));

  // Left-out arguments count as an empty object, so a tool without required members can be called
  // with its name alone. An explicit null is not an object and is refused below.
  Value arguments = Value(kit::json::Object{});
  if (const Value* given = call.params.find("arguments")) {
    if (!given->is_object())
      return std::unexpected(jsonrpc_error(invalid_params_code, "Tool arguments must be an object"));
    arguments = *given;
  }

  // Every catalog entry has its row (a test holds the two lists together).
  const ToolRoute* route = nullptr;
  // The search does not stop at a match, so if a name stood in two rows the later one would win.
  for (const ToolRoute& r : routes)
    if (r.name == tool) route = &r;
  // Reached only by a name the catalog has and the table lacks; the client gets the same answer as
  // for a name in neither.
  if (!route) return std::unexpected(jsonrpc_error(invalid_params_code, "Unknown tool: " + tool));

  // Handlers get the gate and the client only. The stateless flag and the version matter later,
  // when the result is assembled.
  const ToolContext context{call.gate, call.client};
  ToolOutcome outcome = route->run(context, arguments);
  // The presence of events, not the shaping, selects the capture assembly; the ilvo_capture row is
  // the one that passes them on.
  if (outcome.events)
    return assemble_capture_result(std::move(outcome.outcome), std::move(*outcome.events), call.stateless,
                                   call.version);
  return assemble_tool_result(std::move(outcome.outcome), outcome.shaping, call.stateless, call.version);
}

std::shared_ptr<const ToolDispatch> default_tool_dispatch() { return std::make_shared<const BrowserToolDispatch>(); }

}  // namespace ilvo::mcp
