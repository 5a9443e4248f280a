/*
 * Turns the outcome of a tool handler into an MCP tool result: a text item, images and file links
 * in the content, the same answer as structured content, and an error flag. assemble_tool_result
 * handles ordinary tools, with a shaping that says what to draw from the answer. Captures go
 * through PrewrittenEvents, which serializes events as they arrive, and assemble_capture_result,
 * which joins them to the record as ready text. That text is spliced in where markers stand when
 * the reply is written. Both paths end in build_tool_result.
 */
#include "ilvo/mcp/results.h"

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "ilvo/mcp/output.h"
#include "ilvo/mcp/output_files.h"
#include "ilvo/mcp/screenshots.h"
#include "ilvo/mcp/server_info.h"
#include "kit/json/writer.h"

namespace ilvo::mcp {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

// A failure reported over RPC is passed on as its own payload, so its code and data are kept; the
// other kinds are reduced to a code and a message.
Value client_error_payload(const client::ClientError& error) {
  if (const auto* rpc = error.get_if<client::ClientError::Rpc>()) return kit::json::to_value(rpc->failure());
  // The client refused an argument before sending anything: the caller's
  // fault, as the argument checks report theirs.
  if (error.kind() == client::ClientError::Kind::argument)
    return error_payload(invalid_arguments_code, error.to_string());
  return error_payload("ILVO_CLIENT_ERROR", error.to_string());
}

// Without a given text, the text item is the structured value serialized, so a client that reads
// only the content still gets the whole answer. The content order is text, images, links.
Value build_tool_result(Value structured, Array images, Array links, bool is_error, bool stateless,
                        std::string_view version, std::optional<std::string> text) {
  Object text_item;
  text_item.insert_or_assign("type", Value("text"));
  // The text the client's model reads: no character inside a string that a
  // line reader ends a line at.
  text_item.insert_or_assign("text", Value(text ? std::move(*text) : kit::json::to_compact_line_safe(structured)));

  Array content;
  content.reserve(1 + images.size() + links.size());
  content.emplace_back(std::move(text_item));
  for (auto& item : images) content.push_back(std::move(item));
  for (auto& item : links) content.push_back(std::move(item));

  Object result;
  result.reserve(5);
  result.insert_or_assign("content", Value(std::move(content)));
  // Moved only now, because the text item above may have been serialized from it.
  result.insert_or_assign("structuredContent", std::move(structured));
  result.insert_or_assign("isError", Value(is_error));
  if (stateless) {
    result.insert_or_assign("resultType", Value("complete"));
    result.insert_or_assign("_meta", result_meta(version));
  }
  return Value(std::move(result));
}

// The short reply that stands in for a result past the line bound. The error payload serves as
// both text and structured content, with no images or links.
Value oversized_tool_result(std::size_t line_bytes, bool stateless, std::string_view version) {
  const std::string message = "Ilvo tool result of " + std::to_string(line_bytes) + " bytes exceeds the " +
                              std::to_string(max_reply_line_bytes) + "-byte limit of an MCP message";
  return build_tool_result(error_payload(result_too_large_code, message), {}, {}, true, stateless, version);
}

// Returns a copy, so the text outlives the later removal of markdown from the structured answer. A
// missing or non-string markdown gives nothing, and the text item falls back to the serialized
// answer.
std::optional<std::string> read_result_text(const Value& structured) {
  const Value* data = structured.find("data");
  const Value* markdown = data ? data->find("markdown") : nullptr;
  if (markdown && markdown->is_string()) return markdown->as_string();
  return std::nullopt;
}

namespace {

// A capture failed when its exit code is an integer other than 0. A
// fractional value, or one past the signed 64-bit range, is not an exit code.
bool capture_failed(const Value& structured) {
  const Value* code = structured.find("exit_code");
  const auto* n = code ? code->if_number() : nullptr;
  if (!n) return false;
  if (n->is_i64()) return true;  // negative
  if (n->is_u64())
    return n->u64() != 0 && n->u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return false;
}

}  // namespace

// A handler error becomes the structured content of an error result, not a JSON-RPC error. Shaping
// applies only to a successful outcome, while output paths are linked in both cases.
Value assemble_tool_result(HandlerOutcome outcome, ResultShaping shaping, bool stateless, std::string_view version) {
  const bool failed = !outcome.has_value();
  Value structured = failed ? std::move(outcome.error()) : std::move(*outcome);
  bool is_error = failed;
  Array images;
  std::optional<std::string> text;

  // This must come before link_output_files, which takes output_path out of the answer: the
  // screenshot functions need that path to open the file.
  if (!failed) {
    // Two layers: the outer error is a screenshot that failed its checks, the inner empty optional
    // an answer without an image.
    std::expected<std::optional<Value>, Value> image = std::optional<Value>();
    switch (shaping) {
      case ResultShaping::plain:
        break;
      case ResultShaping::capture:
        // The handler succeeded, yet the capture may not have: an exit_code of 2 sets the error
        // flag and keeps the answer as it is.
        is_error = capture_failed(structured);
        break;
      case ResultShaping::observation_image:
        image = observation_screenshot_image(structured);
        break;
      case ResultShaping::screenshot_image:
        if (auto item = screenshot_image(structured); item)
          image = std::optional<Value>(std::move(*item));
        else
          image = std::unexpected(std::move(item.error()));
        break;
      case ResultShaping::read_markdown:
        text = read_result_text(structured);
        break;
    }
    // A screenshot that fails its checks replaces the whole answer.
    if (!image) return build_tool_result(std::move(image.error()), {}, {}, true, stateless, version);
    if (*image) images.push_back(std::move(**image));
  }

  Array links;
  std::set<std::string> seen;
  if (auto linked = link_output_files(structured, links, seen); !linked) {
    // The fault replaces the structured answer, and links gathered before it are dropped with it.
    structured = std::move(linked.error());
    links.clear();
    is_error = true;
  }

  // The Markdown goes once, as the text.
  if (text) {
    if (Value* data = structured.if_object() ? structured.as_object().find("data") : nullptr)
      if (auto* object = data->if_object()) object->erase("markdown");
  }

  return build_tool_result(std::move(structured), std::move(images), std::move(links), is_error, stateless, version,
                           std::move(text));
}

namespace {

// The marker must not occur in the reply by chance, since splicing replaces each quoted occurrence
// of it. 32 digits of 4 bits each make 128 random bits.
std::string random_marker() {
  std::random_device device;
  std::string marker = "ilvo-prewritten-";
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) marker += hex[device() % 16];
  return marker;
}

}  // namespace

PrewrittenEvents::PrewrittenEvents() : marker(random_marker()) {}

// Links the event's files before writing it, because linking replaces output_path by output_uri.
// `seen` lasts across events, so a file named by several is linked once. After the first fault,
// later events are ignored.
void PrewrittenEvents::append(Value event) {
  if (link_fault) return;
  if (auto linked = link_output_files(event, links, seen); !linked) {
    link_fault = std::move(linked.error());
    // Swapping with an empty string gives the buffer back, which clear() need not do. The text is
    // no longer needed, as a fault makes assemble_capture_result return before using it.
    std::string().swap(json);
    links.clear();
    return;
  }
  // A size of 1 is the array's opening alone, so the first event gets no comma. The closing
  // bracket is added in assemble_capture_result.
  if (json.size() > 1) json.push_back(',');
  kit::json::append_compact(json, event);
}

// The outcome's record holds the events' marker as a string where the array belongs. A fault in
// the record's own paths takes precedence over one found in the events.
ToolResult assemble_capture_result(HandlerOutcome outcome, PrewrittenEvents events, bool stateless,
                                   std::string_view version) {
  const bool failed = !outcome.has_value();
  Value structured = failed ? std::move(outcome.error()) : std::move(*outcome);
  const bool is_error = failed || capture_failed(structured);

  // The record's own members are linked first, then the events, in the
  // order `link_output_files` walks the whole record.
  Array links;
  std::set<std::string> seen;
  std::optional<Value> fault;
  if (auto linked = link_output_files(structured, links, seen); !linked)
    fault = std::move(linked.error());
  else if (events.link_fault)
    fault = std::move(events.link_fault);
  if (fault) return build_tool_result(std::move(*fault), {}, {}, true, stateless, version);
  for (auto& link : events.links) {
    // The events were linked with a set of their own, so a file that the record also names is
    // dropped here and the record's link stays.
    const Value* uri = link.find("uri");
    if (uri && uri->is_string() && seen.insert(uri->as_string()).second) links.push_back(std::move(link));
  }

  // The record as text, the events array where its marker stood.
  const std::string head = kit::json::to_compact(structured);
  const std::string quoted = "\"" + events.marker + "\"";
  const std::size_t at = head.find(quoted);
  // Without the marker, as in an error payload that does not carry it, there is nowhere to put the
  // events and the result is built the ordinary way.
  if (at == std::string::npos)
    return build_tool_result(std::move(structured), {}, std::move(links), is_error, stateless, version);
  // Built in the events' own buffer, which has room to spare as a rule, so
  // the events are not copied whole.
  std::string record = std::move(events.json);
  // With M as marker, the head {"e":"M","x":0} and the events [1,2 give [1,2] here, then
  // {"e":[1,2] after the insert, then {"e":[1,2],"x":0} after the append. The append skips the
  // marker and its quotes.
  record += ']';
  record.insert(0, head, 0, at);
  record.append(head, at + quoted.size());

  // The record goes out twice, as structured content and as escaped text, so each place gets its
  // own marker. The suffixes differ before the closing quote, so a search for one cannot match the
  // other.
  std::string marker = events.marker + "-record", text_marker = events.marker + "-text";
  Value result = build_tool_result(Value(marker), {}, std::move(links), is_error, stateless, version, text_marker);
  return ToolResult(std::move(result), std::move(marker), std::move(text_marker), std::move(record));
}

}  // namespace ilvo::mcp
