// The one error of the harness: the turn loop, the conversation session,
// compaction and the local-session seam. Messages are fixed; errors of other
// components (a native session, a provider turn, a host) pass through with
// their own text as `other`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brask::harness {

namespace native {
class Error;
}

class Error {
 public:
  enum class Kind : std::uint8_t {
    // turn loop
    limits_not_positive,
    empty_conversation,
    compacted_empty,
    tool_parameters,
    tool_names,
    tool_limit,  // names the limit
    turn_limit,
    call_ids,
    empty_tool_name,
    invalid_tool_arguments,  // the parser's error as cause
    no_text_or_calls,
    unavailable_tool,  // names the tool
    unsupported_media_type,
    deadline,
    stopped,       // the caller stopped the run; not shown to a user
    thread_start,  // a thread of the run could not start; the system's text
    // conversation session
    empty_prompt,
    host_image_not_base64,
    missing_media_type,
    rewrite_mismatch,
    invalid_boundaries,
    // local session
    local_images,
    local_split_pair,
    local_boundary,
    local_no_pending_turn,
    // local model turn
    local_missing_directory,
    local_invalid_filename,
    local_multiple_choices,
    local_stopped_early,  // names the finish reason
    local_model_failed,   // the model's message
    local_no_finish,
    local_incomplete_call,
    // compaction settings
    compaction_settings,
    // session preparation
    not_llm_connection,
    connection_mismatch,
    local_not_installed,  // names the model
    local_invalid_role,
    output_limit_not_positive,
    request_limit_not_positive,
    local_parameters,
    other,  // another component's message, unchanged
  };

  static Error of(Kind kind) { return Error(kind, {}); }
  static Error tool_limit(std::uint64_t limit) { return Error(Kind::tool_limit, std::to_string(limit)); }
  static Error unavailable_tool(std::string name) { return Error(Kind::unavailable_tool, std::move(name)); }
  static Error invalid_tool_arguments(std::string cause) {
    return Error(Kind::invalid_tool_arguments, std::move(cause));
  }
  static Error other(std::string message) { return Error(Kind::other, std::move(message)); }
  static Error local_stopped_early(std::string reason) { return Error(Kind::local_stopped_early, std::move(reason)); }
  static Error local_model_failed(std::string message) { return Error(Kind::local_model_failed, std::move(message)); }
  static Error native(const native::Error& e);
  static Error local_not_installed(std::string name) { return Error(Kind::local_not_installed, std::move(name)); }
  static Error thread_start(std::string cause) { return Error(Kind::thread_start, std::move(cause)); }

  Kind kind() const { return kind_; }
  // The message, with the cause after ": " when there is one.
  std::string to_string() const;
  // The cause alone: the system's text of thread_start, the detail of the
  // kinds that carry one; empty otherwise.
  const std::string& cause() const { return detail_; }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace brask::harness
