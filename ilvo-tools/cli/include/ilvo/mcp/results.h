// Tool results: the answer to every `tools/call` that names a known tool,
// also when the tool failed. Tool faults are data in the result (an error
// payload as `structuredContent`, `isError` true), never JSON-RPC errors.
//
// A tool result, keys in this order:
//   content            one text item, at most one image item, then the
//                      resource links in the order found
//   structuredContent  the structured value of the call
//   isError
//   resultType         "complete"           only for stateless requests
//   _meta              result_meta(version)  only for stateless requests
//
// Faults the adapter raises itself are error payloads (tool_error.h).
//
// The text item holds the structured value as compact JSON unless a ready
// text is given (the reading tool gives its Markdown).
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ilvo/client/client_error.h"
#include "ilvo/client/envelope.h"
#include "ilvo/mcp/server.h"
#include "ilvo/mcp/tool_error.h"
#include "kit/json/json.h"

namespace ilvo::mcp {

// The payload of a failed client call: the browser's failure envelope as it
// was received when the browser reported the failure (its own error id and
// numeric code kept); INVALID_ARGUMENTS for an argument the client refused
// to send (an id of "." or ".."); else ILVO_CLIENT_ERROR with the client
// error's text.
kit::json::Value client_error_payload(const client::ClientError& error);

// A browser reply as the structured value of a result: {"status",
// "request_id","data"}, as the reply records write themselves.
template <class T>
kit::json::Value encode_rpc_reply(const client::RpcResponse<T>& reply) {
  return kit::json::to_value(reply);
}

// The tool result object (see the top of this file). `images` and `links`
// are content items placed after the text item, in that order.
kit::json::Value build_tool_result(kit::json::Value structured, kit::json::Array images, kit::json::Array links,
                                   bool is_error, bool stateless, std::string_view version,
                                   std::optional<std::string> text = std::nullopt);

// The failed result that stands in for one whose reply line would be
// `line_bytes` long, past what MCP clients read (output.h): code
// MCP_RESULT_TOO_LARGE, its message naming both sizes.
kit::json::Value oversized_tool_result(std::size_t line_bytes, bool stateless, std::string_view version);

// The Markdown of a page reading: the string at data.markdown, if any.
std::optional<std::string> read_result_text(const kit::json::Value& structured);

// What a tool handler returns: the structured value of a success, or an
// error value (an error payload, or the browser's failure envelope).
using HandlerOutcome = std::expected<kit::json::Value, kit::json::Value>;

// The tool-specific step of assembling a result.
enum class ResultShaping {
  plain,
  // The capture summary: a top-level integer `exit_code` other than 0 makes
  // the result an error.
  capture,
  // The screenshot of data.observation, when there is one, as an image.
  observation_image,
  // The screenshot of data.screenshot as an image (a screenshot taken
  // without an output_uri argument).
  screenshot_image,
  // data.markdown as the text of the result, removed from the structured
  // value.
  read_markdown,
};

// A capture's events, written as they arrive instead of kept as a tree (a
// long capture streams events without number): one compact JSON array text,
// each event's output paths already linked as `link_output_files` links
// them. The record the handler returns holds the string `marker` where the
// array stands.
struct PrewrittenEvents {
  std::string marker;      // random: no text of the browser's can forge it
  std::string json = "[";  // "]" is added when the record is written
  kit::json::Array links;
  std::set<std::string> seen;
  std::optional<kit::json::Value> link_fault;  // the first output path that could not be linked

  PrewrittenEvents();
  // Appends `event` (its output paths linked first); after a fault nothing
  // more is kept, since the fault is the whole result.
  void append(kit::json::Value event);
};

// `assemble_tool_result` for a capture whose events came prewritten: the
// same result, with the record as ready text in both of its places.
ToolResult assemble_capture_result(HandlerOutcome outcome, PrewrittenEvents events, bool stateless,
                                   std::string_view version);

// Turns a handler's outcome into the tool result: error flag, inline image,
// Markdown text, output files linked (`link_output_files`), then
// `build_tool_result`. A screenshot that fails its checks makes the whole
// result that error, the browser's reply dropped.
kit::json::Value assemble_tool_result(HandlerOutcome outcome, ResultShaping shaping, bool stateless,
                                      std::string_view version);

}  // namespace ilvo::mcp
