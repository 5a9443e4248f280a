// The errors of one streamed provider turn: the round, the event
// inspection and the turn's own steps. Fixed messages; a cause, where one
// exists, follows after ": ".
#pragma once

#include <cstdint>
#include <string>

namespace brask::harness {

class StreamError {
 public:
  enum class Kind : std::uint8_t {
    // round
    too_many_blocks,
    missing_output,
    missing_content_block,
    invalid_content_block,  // a delta for a block that is not an object
    stopped_before,         // names the reason
    output_limit,
    invalid_reasoning_detail,
    invalid_reasoning_fragment,
    missing_call_index,
    too_many_calls,
    invalid_tool_arguments,  // the parser's error as cause
    missing_tool_block,
    missing_tool_field,  // names the key
    reused_call_id,
    arguments_too_large,
    // events
    interrupted,
    blocked,
    // turn
    no_native_session,
    request_too_large,
    invalid_endpoint,
    response_too_large,
    invalid_stream_event,  // the parser's error as cause
    connection_ended,
    incomplete_turn,
    component,  // another component's message (URL, JSON, HTTP), unchanged
  };

  static StreamError of(Kind kind, std::string detail = {}) { return StreamError(kind, std::move(detail)); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  StreamError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace brask::harness
