// What runs between reading a tool's argument record and calling the
// browser: the rules a record alone cannot express, and the turning of
// records into the requests of the local RPC client.
//
// Order within one call: read the record (arguments.h), then the step here,
// then the handler. Every failure here ends the call before the browser is
// started or contacted, with INVALID_ARGUMENTS or INVALID_OUTPUT_URI.
//
// Precedence, where one call breaks several rules:
//   capture, attach: profile with session_id, then output_uri;
//   read:            profile with session_id, then profile/proxy without url;
//   screenshot:      output_uri, then page_id with session_id/project_id.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ilvo/client/capture_stream.h"
#include "ilvo/client/page_read.h"
#include "ilvo/client/requests.h"
#include "ilvo/mcp/arguments.h"
#include "ilvo/mcp/tool_error.h"
#include "kit/json/value.h"

namespace ilvo::mcp {

// The arguments of a tool without parameters: only the empty object passes;
// any member fails "Invalid tool arguments: unknown field `k`, there are no
// fields" for the first one.
std::expected<void, ToolError> check_empty_arguments(const kit::json::Value& arguments);

// The local path an `output_uri` argument names; no path when it is absent.
// In this order, each failure INVALID_OUTPUT_URI:
//   - the text must parse as a URL: "Invalid output_uri \"TEXT\": CAUSE"
//     (the text quoted with escapes);
//   - its scheme must be file and the text as written must begin with
//     "file:///" (lower case, empty authority): "output_uri must be an
//     absolute file:/// URI";
//   - it must name a local path (percent-decoded segments joined by "/"; a
//     segment decoding to "/" or NUL is refused, so the path cannot differ
//     from the one the parser normalised): "output_uri is not a local file
//     URI: TEXT";
//   - the decoded path must be UTF-8: "output_uri path must be valid UTF-8".
// Whether the path exists or may be written is the browser's decision.
std::expected<std::optional<std::string>, ToolError> output_uri_path(const std::optional<std::string>& output_uri);

// ilvo_capture: profile with session_id is refused, then output_uri becomes
// the request's `output`; every other member passes unchanged.
std::expected<client::CaptureRequest, ToolError> try_from(CaptureArguments arguments);

// ilvo_page_attach: the same two steps as ilvo_capture.
std::expected<client::PageAttachRequest, ToolError> try_from(PageAttachArguments arguments);

// ilvo_read: profile with session_id is refused, then profile or proxy
// without url; the bounds of max_chars and max_sections are the client's.
std::expected<client::PageReadRequest, ToolError> try_from(PageReadArguments arguments);

// ilvo_page_action: the page named by page_id and what to do on it.
struct PageActionCall {
  std::string page_id;
  client::PageActionRequest request;
};
std::expected<PageActionCall, ToolError> page_action_request(PageActionArguments arguments);

// A screenshot of the page named by page_id, or of the current page
// (optionally narrowed by session and project).
struct PageScreenshotCall {
  std::string page_id;
  client::PageScreenshotRequest request;
};
using ScreenshotRequest = std::variant<PageScreenshotCall, client::CurrentPageScreenshotRequest>;
std::expected<ScreenshotRequest, ToolError> screenshot_request(ScreenshotArguments arguments);

// An observation of the page named by page_id, or of the current page.
struct PageObservationCall {
  std::string page_id;
  client::PageObserveRequest request;
};
using ObservationRequest = std::variant<PageObservationCall, client::CurrentPageObserveRequest>;
std::expected<ObservationRequest, ToolError> observation_request(ObservationArguments arguments);

// The body of ilvo_network_capture_configure: the record written as an
// object, `session_id` removed (it names the session in the path; the last
// member moves into its place), then every null member removed keeping the
// order of the rest. So {"enabled":false,"max_total_bytes":1} is sent as
// {"max_total_bytes":1,"enabled":false}. Writing the record cannot fail.
kit::json::Value network_capture_body(const NetworkCaptureArguments& arguments);

}  // namespace ilvo::mcp
