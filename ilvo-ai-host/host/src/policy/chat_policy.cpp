/*
 * Builds what is sent to the model for each call of a chat response. prepare_request checks the
 * budget, picks a base prompt from the task mode, rewrites old page results into receipts, and
 * appends evidence blocks to the system prompt. It then estimates the input size and decides
 * whether this must be the final answer, in which case the tools are withdrawn. The remaining
 * functions supply the tool list and rewritten history it uses, or the messages shown when a limit
 * or an unavailable tool is hit.
 */
#include "ilvo/host/chat_policy.h"
#include "ilvo/host/host_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "ilvo/host/evidence_receipt.h"
#include "ilvo/host/observation_render.h"
#include "ilvo/host/reading_evidence.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;

// Tests before adding, because a wrapped sum would look small and slip under the token limit. With
// b = 5, any a above max - 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_receipt(const h::ToolResultPart& result) {
  return result.content.size() == 1 && std::holds_alternative<h::TextItem>(result.content[0]) &&
         std::get<h::TextItem>(result.content[0]).text.starts_with(receipt_opening);
}

}  // namespace

// The views point into the message's own strings, so the message must outlive them.
void collect_result_texts(const h::Message& message, std::vector<std::string_view>& texts) {
  for (const auto& part : message.parts)
    if (const auto* result = std::get_if<h::ToolResultPart>(&part))
      for (const auto& item : result->content)
        if (const auto* text = std::get_if<h::TextItem>(&item)) texts.push_back(text->text);
}

// Lists tools by what can work right now, starting with ilvo_begin_task in every mode. For
// example, interact mode with a handle and one nonempty set of action references adds navigate,
// read, observe, current_page, find, action and wait_and_act, plus delegation if enabled. Recall
// appears once any evidence record exists.
std::vector<std::string> offered_tools_for_task(const ObservationScope& scope) {
  std::vector<std::string> tools{"ilvo_begin_task"};
  const TaskMode mode = scope.task_mode();
  if (mode == TaskMode::auto_) return tools;
  const bool has_handles = !scope.handle_list().empty();
  const bool observes = mode == TaskMode::interact || mode == TaskMode::visual;
  switch (mode) {
    case TaskMode::read:
      tools.emplace_back("ilvo_read");
      break;
    case TaskMode::source:
      tools.emplace_back("ilvo_capture");
      break;
    case TaskMode::diagnostics:
      tools.emplace_back("ilvo_status");
      break;
    case TaskMode::notifications:
      tools.emplace_back("ilvo_notifications");
      break;
    default:
      tools.insert(tools.end(), {"ilvo_navigate", "ilvo_read", "ilvo_observe", "ilvo_current_page"});
      break;
  }
  if (mode != TaskMode::read && has_handles) tools.emplace_back("ilvo_find");
  if (observes) {
    const auto& refs = scope.action_refs();
    // The map may hold entries whose reference sets are empty, so a nonempty map alone does not
    // enable the action tools.
    const bool any_refs = refs.with(
        [](const auto& map) { return std::ranges::any_of(map, [](const auto& e) { return !e.second.empty(); }); });
    if (any_refs) {
      tools.insert(tools.end(), {"ilvo_action", "ilvo_wait_and_act"});
      if (scope.delegate_enabled.load()) tools.emplace_back("ilvo_delegate_browser");
    }
  }
  if (mode == TaskMode::visual && !scope.visual_handles.get().empty()) tools.emplace_back("ilvo_recall_visual");
  if (!scope.evidence_records().empty()) tools.emplace_back("ilvo_recall");
  return tools;
}

// Replaces every page-evidence result in the given history, the newest included, with a short
// receipt. Messages are shared and const, so a changed one is copied and its pointer swapped,
// while untouched messages stay shared.
h::Conversation rewrite_history_for_request(h::Conversation conversation) {
  ResultToolNames names;
  for (auto& message : conversation) {
    // Must precede the name lookups below, since a result's tool name is resolved from what has
    // been seen so far.
    names.see(*message);
    std::optional<h::Message> rewritten;
    // Copies the message on the first edit only; later edits to other parts reuse that copy.
    const auto edit = [&]() -> h::Message& {
      if (!rewritten) rewritten = *message;
      return *rewritten;
    };
    for (std::size_t i = 0; i < message->parts.size(); ++i) {
      if (const auto* result = std::get_if<h::ToolResultPart>(&message->parts[i])) {
        const std::string name = names.name_of(*result);
        // A receipt stays: rewriting it again would swap a tombstone's
        // recovery text for advice to recall evidence that no longer exists.
        if (name.empty() || !is_page_evidence_tool(name) || is_receipt(*result)) continue;
        const auto recovery = name == "ilvo_recall" || name == "ilvo_read" ? recall_recovery : page_recovery;
        page_evidence_receipt(std::get<h::ToolResultPart>(edit().parts[i]), name, recovery);
      } else if (const auto* call = std::get_if<h::ToolCallPart>(&message->parts[i]);
                 call && !call->arguments.is_object()) {
        // Arguments that are not an object are wrapped in one, keeping at most 256 characters of
        // the original. The array [1,2] becomes an object whose single field holds the text
        // "[1,2]". A second pass finds an object and leaves it alone.
        const std::string original = kit::json::to_compact(call->arguments);
        kit::json::Object wrapped;
        wrapped.push_back_unchecked("invalid_original_arguments", bound_text_chars(original, 256).first);
        std::get<h::ToolCallPart>(edit().parts[i]).arguments = std::move(wrapped);
      }
    }
    if (rewritten) message = std::make_shared<const h::Message>(std::move(*rewritten));
  }
  return conversation;
}

std::string max_turns_error_message(std::uint64_t limit) {
  // A limit of 127 can still be raised, so the advice is to raise it; at 128 the only advice left
  // is to split the task.
  if (limit < 128)
    return fmt::format(
        "This task used all {} allowed turns before it finished. Increase Maximum Turns in Settings > Providers (up "
        "to {}), then try again.",
        limit, 128);
  return fmt::format(
      "This task used all {} allowed turns before it finished. Split the request into smaller tasks, then continue in "
      "this chat.",
      limit);
}

std::string unavailable_tool_message(std::string_view name) {
  // The name comes from the model's call, so it is flattened to single spacing and cut to 80
  // characters before being quoted back.
  return host_line::line(host_line::tool_unavailable,
                         " {} was not executed. Call only an advertised tool or answer from collected evidence.",
                         bound_text_chars(collapse_whitespace(name), 80).first);
}

std::expected<PreparedRequest, std::string> prepare_request(const ChatResponseBudget& budget,
                                                            const ObservationScope& scope, h::Conversation conversation,
                                                            const PrepareContext& context) {
  const std::uint64_t limit = budget.model_call_limit;
  // Refuses the call outright, whereas the check further down allows one last call without tools.
  // With a limit of 10, 9 calls made means a final answer now, and 10 made means this error.
  if (context.model_call > limit || budget.model_calls >= limit)
    return std::unexpected(host_line::line(
        host_line::stopped, " this response after {} model calls. Try a narrower request or continue in a new message.",
        limit));
  if (auto stop = budget.next_call_token_stop()) return std::unexpected(std::move(*stop));

  const TaskMode mode = scope.task_mode();
  const std::optional<std::string> verified = scope.verified_completion.get();
  PreparedRequest out;
  // Verified completion outranks the task mode, so the model is told to answer whatever mode it
  // was in.
  if (verified)
    out.system_prompt = verified_completion_prompt;
  else if (mode == TaskMode::auto_)
    out.system_prompt = direct_answer_prompt;
  else if (mode == TaskMode::read)
    out.system_prompt = browser_evidence_prompt;
  else
    out.system_prompt = context.base_instructions;
  out.system_prompt += "\n\n";
  out.system_prompt += context.session_text;
  out.offered_tools = offered_tools_for_task(scope);
  out.conversation = rewrite_history_for_request(std::move(conversation));
  const auto append = [&](std::string_view block) {
    out.system_prompt += "\n\n";
    out.system_prompt += block;
  };
  if (auto catalog = evidence_catalog(scope)) append(*catalog);
  // Present are the readings this request carries whole: the history is
  // read after the rewrite, which has just turned older results into receipts.
  std::vector<std::string_view> texts(context.prompt_result_texts);
  for (const auto& m : out.conversation) collect_result_texts(*m, texts);
  if (auto reading = reading_evidence_block(scope, present_fingerprints(texts))) append(*reading);
  if (verified) {
    append(*verified);
    // With the conditions met nothing is left to do in the browser, and the empty list also makes
    // tools_withheld true below.
    out.offered_tools.clear();
  }
  if (auto recent = scope.recent_evidence.get()) append(*recent);

  // Captures out by reference, so each call measures the request as it stands at that moment.
  // Without an estimator the result is 0.
  const auto estimate = [&] {
    return context.estimate ? context.estimate(out.conversation, out.system_prompt, out.offered_tools) : 0;
  };
  const std::uint64_t next_input = estimate();
  const std::uint64_t reserve = context.limits.answer_reserve;
  if (context.model_call >= limit || budget.model_calls + 1 >= limit) {
    out.notice =
        host_line::line(host_line::stopped, " browser work to finish this response at its {}-model-call limit.", limit);
  } else if (budget.token_limit_enabled && budget.tokens_used != 0 &&
             saturating_add(saturating_add(budget.tokens_used, next_input), reserve) >= budget.token_limit) {
    out.notice = host_line::line(
        host_line::stopped,
        " browser work to reserve room for this final answer: {} provider tokens used + {} estimated next-input "
        "tokens + {} reserved answer tokens reached the {}-token response budget.",
        budget.tokens_used, next_input, reserve, budget.token_limit);
  } else if (context.guard_stop) {
    out.notice = *context.guard_stop;
  }
  if (out.notice) {
    out.tools_withheld = true;
    // Goes last so that it follows, and overrides, earlier prompt text that still speaks of using
    // tools.
    append(std::string(finalization_text) + "\nActual stop reason: " + *out.notice);
    out.offered_tools.clear();
  } else {
    out.tools_withheld = out.offered_tools.empty();
  }
  // Measured again because the final text and the emptied tool list change the size used for the
  // decision above.
  out.estimate = estimate();
  return out;
}

}  // namespace ilvo::host
