/*
 * Turns a stream error's kind into the message shown for it. Most kinds have a fixed sentence, a
 * few work detail_ into theirs, and a component error is detail_ alone. Whoever creates one of
 * those few must therefore supply a detail that reads well in its place.
 */
#include "brask/harness/stream/error.h"

#include "kit/text/cause.h"

namespace brask::harness {

std::string StreamError::to_string() const {
  using K = Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind that has no text yet.
  switch (kind_) {
    case K::too_many_blocks:
      return "Too many response blocks.";
    case K::missing_output:
      return "Missing response output.";
    case K::missing_content_block:
      return "Missing content block.";
    case K::invalid_content_block:
      return "Invalid content block.";
    case K::stopped_before:
      return "The provider stopped before completing the turn (" + detail_ + ").";
    case K::output_limit:
      return "The provider reached its output limit.";
    case K::invalid_reasoning_detail:
      return "Invalid reasoning detail.";
    case K::invalid_reasoning_fragment:
      return "Invalid reasoning fragment.";
    case K::missing_call_index:
      return "Missing tool call index.";
    case K::too_many_calls:
      return "Too many tool calls in one turn.";
    case K::invalid_tool_arguments:
      return kit::text::with_cause("Invalid tool arguments; no tools executed.", detail_);
    case K::missing_tool_block:
      return "Missing tool block.";
    case K::missing_tool_field:
      // The detail is the bare field name: "name" gives "Missing tool name."
      return "Missing tool " + detail_ + ".";
    case K::reused_call_id:
      return "The provider reused a tool call ID.";
    case K::arguments_too_large:
      return "Tool arguments exceeded the size limit.";
    case K::interrupted:
      return "The provider interrupted the response. Check your model settings and try again.";
    case K::blocked:
      return "The provider blocked this prompt.";
    case K::no_native_session:
      return "The session has no provider request form.";
    case K::request_too_large:
      return "The conversation context reached its size limit. Start a new thread.";
    case K::invalid_endpoint:
      return "Invalid endpoint";
    case K::response_too_large:
      return "Provider response exceeded the size limit.";
    case K::invalid_stream_event:
      return kit::text::with_cause("Invalid provider stream event.", detail_);
    case K::connection_ended:
      return "The provider connection ended before the response finished.";
    case K::incomplete_turn:
      return "The provider did not finish a complete tool turn. No tools were executed.";
    case K::component:
      // These texts come from elsewhere, such as the URL parser or the HTTP client, and leave
      // unchanged through the return after the switch.
      break;
  }
  return detail_;
}

}  // namespace brask::harness
