// Handlers of the page, observation and capture tools (handlers.h).
#include <optional>
#include <utility>
#include <variant>

#include "ilvo/mcp/handlers.h"

namespace ilvo::mcp {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

// Shows the pattern of the handlers that take a ToolContext. ensure_runtime comes first, and if it
// fails its error becomes the tool's error and the client is not called. Otherwise the client
// makes the request and reply_outcome turns its result, good or bad, into the outcome.
HandlerOutcome attach_page_tool(const ToolContext& context, const client::PageAttachRequest& request) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.attach_page(request));
}

HandlerOutcome navigate_tool(const ToolContext& context, const NavigateObservationArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // Copies the tool's arguments field by field into the client's request. Designated initializers
  // must follow the order in which the struct declares its members, so a reordering there breaks
  // this at compile time.
  const client::NavigateObserveRequest request{.url = arguments.url,
                                               .navigation = arguments.navigation,
                                               .session_id = arguments.session_id,
                                               .project_id = arguments.project_id,
                                               .profile = arguments.profile,
                                               .proxy = arguments.proxy,
                                               .mode = arguments.mode,
                                               .timeout = arguments.timeout,
                                               .wait = arguments.wait};
  return reply_outcome(context.client.navigate_and_observe(request));
}

HandlerOutcome read_page_tool(const ToolContext& context, const client::PageReadRequest& request) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.read_page(request));
}

HandlerOutcome page_action_tool(const ToolContext& context, const PageActionCall& call) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  return reply_outcome(context.client.perform_page_action(call.page_id, call.request));
}

HandlerOutcome screenshot_tool(const ToolContext& context, const ScreenshotRequest& request) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // The variant already records whether a page was named, so no ID is inspected here. std::get
  // below relies on there being just these two alternatives; with a third one it would throw
  // std::bad_variant_access.
  if (const auto* page = std::get_if<PageScreenshotCall>(&request))
    return reply_outcome(context.client.take_page_screenshot(page->page_id, page->request));
  return reply_outcome(context.client.screenshot_current_page(std::get<client::CurrentPageScreenshotRequest>(request)));
}

HandlerOutcome observe_tool(const ToolContext& context, const ObservationRequest& request) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // Same choice as in screenshot_tool: a named page goes with its ID, and otherwise the current
  // page is observed.
  if (const auto* page = std::get_if<PageObservationCall>(&request))
    return reply_outcome(context.client.observe_page(page->page_id, page->request));
  return reply_outcome(context.client.observe_current_page(std::get<client::CurrentPageObserveRequest>(request)));
}

HandlerOutcome find_tool(const ToolContext& context, const ObservationFindArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // The observation ID is not part of the request body and is passed beside it. Query, role and
  // limit go on as given, without a check that at least one of the first two is set.
  const client::ObservationFindRequest request{
      .query = arguments.query, .role = arguments.role, .limit = arguments.limit};
  return reply_outcome(context.client.find_in_observation(arguments.observation_id, request));
}

HandlerOutcome observation_action_tool(const ToolContext& context, const ObservationActionArguments& arguments) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  // The actions go as given, in order; their count is the browser's to judge.
  const client::ObservationActionRequest request{
      .actions = arguments.actions, .mode = arguments.mode, .timeout = arguments.timeout, .wait = arguments.wait};
  return reply_outcome(context.client.perform_observation_action(arguments.observation_id, request));
}

namespace {

// {"id":ID,"message":TEXT}: the `error` of a stream failure record for a
// fault that has no RPC error object of the browser's.
Value stream_error(std::string_view id, std::string message) {
  Object error;
  error.insert_or_assign("id", Value(id));
  error.insert_or_assign("message", Value(std::move(message)));
  return Value(std::move(error));
}

// Shape of a failure once the stream is open. It carries the request ID and the events that
// arrived before the fault, so partial progress is not lost.
Value stream_failure_record(const std::string& request_id, Value error, Value events) {
  Object record;
  record.reserve(4);
  record.insert_or_assign("status", Value("error"));
  record.insert_or_assign("request_id", Value(request_id));
  record.insert_or_assign("error", std::move(error));
  record.insert_or_assign("events", std::move(events));
  return Value(std::move(record));
}

}  // namespace

// Runs a capture to its end and returns one record for the whole stream. `events` is an output: it
// is filled only once the stream has opened, and an earlier failure leaves it as the caller passed
// it. After that the outcome, good or bad, contains only the marker, so the caller needs both to
// produce the full reply.
HandlerOutcome capture_tool(const ToolContext& context, const client::CaptureRequest& request,
                            std::optional<PrewrittenEvents>& events) {
  if (auto ready = ensure_runtime(context.gate); !ready) return std::unexpected(std::move(ready.error()));
  auto stream = context.client.capture(request);
  // No stream means no request ID and no events yet, so this failure is the plain client error and
  // not a stream failure record.
  if (!stream) return std::unexpected(client_error_payload(stream.error()));
  const std::string request_id = stream->request_id();

  // Every event is kept, in arrival order, until the stream ends or fails:
  // as text, written once as it arrives, so a stream of many small events
  // costs about its own size. The record holds the marker in its place.
  PrewrittenEvents& written = events.emplace();
  for (;;) {
    // next() has three results: an error, an empty value at the end of the stream, or an event.
    // Hence the two tests, first on `step` and then on `*step`, before the event is read with
    // `**step`.
    auto step = stream->next();
    if (!step) {
      const client::ClientError& fault = step.error();
      // An RPC error keeps the browser's own error object. Other client faults, which have none,
      // are wrapped as ILVO_CLIENT_ERROR with their text.
      Value error = fault.get_if<client::ClientError::Rpc>()
                        ? kit::json::to_value(fault.get_if<client::ClientError::Rpc>()->error())
                        : stream_error("ILVO_CLIENT_ERROR", fault.to_string());
      return std::unexpected(stream_failure_record(request_id, std::move(error), Value(written.marker)));
    }
    if (!*step) break;
    written.append(kit::json::to_value(**step));
  }

  // A stream can end without an error and still be cut short, so a quiet end counts as success
  // only if the stream reports itself finished.
  if (!stream->finished())
    return std::unexpected(stream_failure_record(
        request_id, stream_error("INCOMPLETE_CAPTURE_STREAM", "Ilvo capture stream ended before capture.finished"),
        Value(written.marker)));

  Object record;
  record.reserve(3);
  record.insert_or_assign("request_id", Value(request_id));
  // A missing exit code is reported as 1, so it is not mistaken for success. A finished capture
  // with a nonzero code still returns a normal record: code 3 gives "exit_code":3 and not a tool
  // error.
  record.insert_or_assign("exit_code", Value(static_cast<std::int64_t>(stream->exit_code().value_or(1))));
  record.insert_or_assign("events", Value(written.marker));
  return Value(std::move(record));
}

}  // namespace ilvo::mcp
