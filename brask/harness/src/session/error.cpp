/*
 * Turns a harness error into the sentence shown to a person: kind_ selects the wording and detail_
 * fills the gap in those sentences that have one. Errors from the native layer are reduced to
 * their text first and pass through unchanged.
 */
#include "brask/harness/error.h"

#include "brask/harness/native/error.h"
#include "kit/text/cause.h"

namespace brask::harness {

// Only the text survives, so a caller can no longer tell which native error it was.
Error Error::native(const native::Error& e) { return other(e.to_string()); }

// The switch has no default, which lets a compiler warn when a new Kind has no case. Such a kind
// would reach the last line and show its bare detail_, empty or not.
std::string Error::to_string() const {
  switch (kind_) {
    case Kind::limits_not_positive:
      return "Model-turn limit and deadline must be positive.";
    case Kind::empty_conversation:
      return "A conversation must contain a message.";
    case Kind::compacted_empty:
      return "Compacted conversation is empty.";
    case Kind::tool_parameters:
      return "Tool parameters must be a JSON schema object.";
    case Kind::tool_names:
      return "Tool names must be nonempty and unique.";
    case Kind::tool_limit:
      // detail_ is the limit already written as text: "20" gives "reached its 20-tool limit".
      return "The run reached its " + detail_ + "-tool limit. Review the activity and send a follow-up to continue.";
    case Kind::turn_limit:
      return "The run reached its model-turn limit. Pending tool calls were not executed. Review the activity and "
             "send a follow-up to continue.";
    case Kind::call_ids:
      return "Tool call IDs must be nonempty and unique within a turn.";
    case Kind::empty_tool_name:
      return "a tool name cannot be empty";
    case Kind::invalid_tool_arguments:
      // The cause goes to with_cause as a separate argument, not joined on by hand as in the
      // neighbouring cases.
      return kit::text::with_cause("Invalid tool arguments; no tools executed.", detail_);
    case Kind::no_text_or_calls:
      return "The model returned no text or tool calls.";
    case Kind::unavailable_tool:
      // detail_ is the bare tool name; the full stop after it is added here.
      return "The model requested an unavailable tool: " + detail_ + ". No tools in this batch were executed.";
    case Kind::unsupported_media_type:
      return "Unsupported image media type.";
    case Kind::deadline:
      return "The run reached its deadline. Review the activity and send a follow-up to continue.";
    case Kind::stopped:
      return "The run was stopped.";
    case Kind::thread_start:
      return "Could not start the AI runtime: " + detail_;
    case Kind::empty_prompt:
      return "The prompt must not be empty.";
    case Kind::host_image_not_base64:
      return "Host images must contain base64 bytes.";
    case Kind::missing_media_type:
      return "Missing image media type.";
    case Kind::rewrite_mismatch:
      return "Rewritten tool results do not match the conversation.";
    case Kind::invalid_boundaries:
      // prepare_session returns this when the native conversation has fewer items than the neutral
      // one.
      return "Native boundaries do not match the conversation.";
    case Kind::local_images:
      return "The local text model does not support image tool results.";
    case Kind::local_split_pair:
      return "Compaction would split a local tool pair.";
    case Kind::local_boundary:
      return "Invalid local compaction boundary.";
    case Kind::local_no_pending_turn:
      return "No local model turn is waiting for tool results.";
    case Kind::local_missing_directory:
      return "Missing model directory";
    case Kind::local_invalid_filename:
      return "Invalid model filename";
    case Kind::local_multiple_choices:
      return "The local model returned multiple choices.";
    case Kind::local_stopped_early:
      return "The local model stopped before completing the turn (" + detail_ + ").";
    case Kind::local_model_failed:
      return "Local model failed: " + detail_;
    case Kind::local_no_finish:
      return "The local model did not finish a complete turn. No tools were executed.";
    case Kind::local_incomplete_call:
      return "The local model returned an incomplete tool call. No tools were executed.";
    case Kind::compaction_settings:
      // The figures repeat the tests in Compaction::validate (threshold at least 1, recent at
      // least 2, summary_bound at least 256), so a change there must be made here too.
      return "Compaction requires a positive threshold, at least two recent messages and a summary bound of at least "
             "256 characters.";
    case Kind::not_llm_connection:
      return "Choose an LLM provider for chat.";
    case Kind::connection_mismatch:
      return "The selected connection does not match the harness request.";
    case Kind::local_not_installed:
      // detail_ opens the sentence, so it has to be a name fit for display; local_form passes the
      // one from the model's manifest.
      return detail_ +
             " is not installed. Open Models \u2192 + \u2192 Provider \u2192 Local \u2192 Brask to download and "
             "install it.";
    case Kind::local_invalid_role:
      // local_form raises this for any role but user and assistant, a system message included.
      return "Invalid role in Brask conversation.";
    case Kind::output_limit_not_positive:
      return "Output limit must be positive.";
    case Kind::request_limit_not_positive:
      return "Request byte limit must be positive.";
    case Kind::local_parameters:
      return "Local models do not accept remote provider parameters.";
    // Leaves the switch for the return below, where detail_ is the whole message.
    case Kind::other:
      break;
  }
  return detail_;
}

}  // namespace brask::harness
