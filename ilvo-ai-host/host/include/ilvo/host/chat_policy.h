// The chat policy before every model call: the system prompt chosen by the
// declared task, the tools offered, the evidence blocks, earlier tool
// results rewritten into receipts, and the finalization that withdraws all
// tools and asks for the answer when the response runs out of calls or
// tokens or the loop guard stopped browser work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/message.h"
#include "ilvo/host/loop_guard.h"
#include "ilvo/host/observation_scope.h"

namespace ilvo::host {

extern const std::string_view direct_answer_prompt;
extern const std::string_view browser_evidence_prompt;
extern const std::string_view verified_completion_prompt;
extern const std::string finalization_text;

inline constexpr std::string_view recall_recovery =
    "Use ilvo_recall with the current-turn Ilvo evidence catalog for a focused slice; do not revisit the source URL "
    "merely to recover omitted evidence.";
inline constexpr std::string_view page_recovery =
    "Use ilvo_recall for retained text, ilvo_find for refs, or ilvo_observe for fresh page state.";

// Appends the text items of the message's tool results.
void collect_result_texts(const brask::harness::Message& message, std::vector<std::string_view>& texts);

// The tools offered for the scope's task mode, `ilvo_begin_task` first.
std::vector<std::string> offered_tools_for_task(const ObservationScope& scope);

// A copy with page-evidence results replaced by receipts (a result that
// already is a receipt stays as it is) and non-object call arguments
// wrapped as {"invalid_original_arguments": text}.
brask::harness::Conversation rewrite_history_for_request(brask::harness::Conversation conversation);

std::string max_turns_error_message(std::uint64_t limit);
// "TOOL_UNAVAILABLE: {name} was not executed. ..." with the name collapsed
// and bounded to 80 characters.
std::string unavailable_tool_message(std::string_view name);
inline constexpr std::string_view unavailable_after_stop =
    "Ilvo stopped repeated unavailable tool calls after requesting a final answer.";

// What one request gets; `notice` is the finalization notice, which becomes
// the host's stop reason.
struct PreparedRequest {
  std::string system_prompt;
  std::vector<std::string> offered_tools;
  brask::harness::Conversation conversation;
  std::optional<std::string> notice;
  bool tools_withheld = false;
  std::uint64_t estimate = 0;  // of the final request
};

struct PrepareContext {
  std::string_view base_instructions;
  std::string_view session_text;
  std::uint64_t model_call = 0;
  // The tool result texts of the message the request ends with, which the
  // history rewrite leaves whole. What else the request carries is read
  // from the rewritten history.
  std::vector<std::string_view> prompt_result_texts;
  std::optional<std::string> guard_stop;  // the loop guard's stop reason
  PolicyLimits limits;
  // Input tokens of the next request from its conversation, prompt and tools.
  std::function<std::uint64_t(const brask::harness::Conversation&, std::string_view, const std::vector<std::string>&)>
      estimate;
};

// Steps 2 to 14 of preparing a request, with `budget` locked by the caller
// for the whole call. An error text ends the response.
std::expected<PreparedRequest, std::string> prepare_request(const ChatResponseBudget& budget,
                                                            const ObservationScope& scope,
                                                            brask::harness::Conversation conversation,
                                                            const PrepareContext& context);

}  // namespace ilvo::host
