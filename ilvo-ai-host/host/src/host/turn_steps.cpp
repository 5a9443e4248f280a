/*
 * Runs one browser tool call for the harness and turns its outcome into harness output. A call
 * first meets two checks that can skip it, then is announced to the host as running, executed
 * through the tool catalog, and judged by the loop guard and evidence tracker held in the host's
 * turn state. Successful, failed and skipped calls alike come back as receipts, so the model reads
 * failures as tool output. Only a call to an unavailable tool after a stop reason is set yields a
 * harness error.
 */
#include "ilvo/host/turn_steps.h"

#include <algorithm>

#include "ilvo/host/activity_labels.h"
#include "ilvo/host/chat_policy.h"
#include "ilvo/host/tool_catalog.h"
#include "ilvo/host/tool_previews.h"
#include "kit/json/json.h"

namespace ilvo::host {
namespace {

namespace h = brask::harness;
namespace tk = brask::harness::toolkit;

std::optional<kit::json::Value> parsed(std::string_view text) {
  auto value = kit::json::from_text<kit::json::Value>(text);
  return value ? std::optional(std::move(*value)) : std::nullopt;
}

bool has_image(const tk::ToolOutput& output) {
  return std::ranges::any_of(output.blocks, [](const auto& b) { return std::holds_alternative<tk::ImageBlock>(b); });
}

// String content passes through unchanged, while any other JSON value is written in compact form.
// The receipt is taken by value so its image data can be moved out rather than copied.
h::ToolOutput harness_output(ToolReceipt receipt) {
  h::ToolOutput out;
  out.text = receipt.content.is_string() ? receipt.content.as_string() : kit::json::to_compact(receipt.content);
  for (auto& [media_type, data] : receipt.images) out.images.push_back({std::move(media_type), std::move(data)});
  out.is_error = receipt.is_error;
  return out;
}

}  // namespace

// Decides whether readings gathered so far survive a new task. Arguments that don't parse keep
// them, but parsed arguments without a string task do not. For example, "interact" with an absent
// or null url stays on the page and keeps them, "interact" with a url drops them, and "visual"
// drops them either way.
bool begin_task_keeps_reading_evidence(std::string_view arguments) {
  const auto args = parsed(arguments);
  if (!args) return true;
  const auto* task = args->is_object() ? args->find("task") : nullptr;
  if (!task || !task->is_string()) return false;
  if (task->as_string() == "read") return true;
  const auto* url = args->find("url");
  return task->as_string() == "interact" && (!url || url->is_null());
}

std::expected<h::ToolOutput, h::Error> call_browser_tool(BrowserHost& host, const h::native::ToolCall& call,
                                                         std::stop_token stop) {
  auto& scope = *host.scope();
  const FinishedCall finished{call.id, call.name, call.arguments};
  host.forget_preview(call.id);

  const auto skip = [&](std::string text) {
    return harness_output(host.receipt(finished, tk::ToolOutput::text(std::move(text)), false, "skipped"));
  };
  // This comes before the loop guard, so a capture refused here never reaches before_call.
  if (call.name == "ilvo_capture" && scope.task_intent() != TaskMode::source)
    return skip(std::string(capture_not_requested));
  if (auto notice = host.turn_state.with(
          [&](TurnState& s) { return s.loop_guard.before_call(call.id, call.name, call.arguments); }))
    return skip(std::move(*notice));

  // Evidence is dropped before the tool runs, so it is gone even if the navigation then fails.
  if (call.name == "ilvo_navigate" || call.name == "ilvo_delegate_browser" ||
      (call.name == "ilvo_begin_task" && !begin_task_keeps_reading_evidence(call.arguments)))
    scope.clear_reading_evidence();

  auto running = tool_activity(call.id, call.name, call.arguments, 0);
  personalize_action_activity(running, call.name, call.arguments, false, host.label(call.arguments));
  host.send(std::move(running));
  ToolCallRecord record;
  record.id = call.id;
  record.tool_name = call.name;
  record.status = "running";
  record.arguments = redacted_tool_arguments(call.arguments);
  host.send(std::move(record));

  // An unknown name becomes an ordinary error result, so it still passes through after_call and
  // gets a receipt.
  const auto* entry = host.tools().find(call.name);
  tk::ToolResult result = entry
                              ? entry->call(call.arguments, stop)
                              : std::unexpected(tk::ToolExecutionError::visible(
                                    unavailable_tool_message(call.name), tk::ErrorKind::not_found, tk::RetryHint::no));

  std::optional<std::string> code;
  std::string_view status = "success";
  if (!result) {
    code = result.error().code.value_or("TOOL_ERROR");
    status = result.error().refusal ? "denied" : "error";
    // A stale observation invalidates the action references of the observation named in the
    // arguments as well as the readings.
    if (*code == "OBSERVATION_STALE") {
      scope.clear_reading_evidence();
      if (auto args = parsed(call.arguments); args && args->is_object())
        if (const auto* id = args->find("observation_id"); id && id->is_string())
          scope.invalidate_action_refs(id->as_string());
    }
  }
  // Moving the value out does not change result.has_value(), which the lines below still rely on.
  tk::ToolOutput output = result ? std::move(*result) : std::move(result.error().output);

  // The guard hears of every executed call, but evidence progress is judged only on successes. An
  // image resets that tracking. When both want to stop, the guard's text is shown, though the
  // progress text is still stored as the stop reason.
  const auto stop_text = host.turn_state.with([&](TurnState& s) -> std::optional<std::string> {
    auto text = s.loop_guard.after_call(call.id, result.has_value(),
                                        code ? std::optional<std::string_view>(*code) : std::nullopt);
    if (!result) return text;
    if (has_image(output)) {
      s.evidence_progress.reset();
    } else if (auto progress = s.evidence_progress.observe(call.name, output.render())) {
      s.loop_guard.set_stop_reason(*progress);
      if (!text) text = std::move(progress);
    }
    return text;
  });
  if (stop_text) {
    const std::string rendered = output.render();
    std::string stopped = rendered + "\n\n" + browser_stop_feedback(*stop_text);
    // The feedback changes the text the model will see, so the fingerprint recorded for the
    // reading must follow it. Otherwise prepare_request could not match the reading to the result
    // that carries it.
    scope.rebind_reading_result_fingerprint(rendered, stopped);
    output = tk::ToolOutput::text(std::move(stopped));
  }
  return harness_output(host.receipt(finished, output, result.has_value(), status));
}

std::expected<h::ToolOutput, h::Error> unavailable_browser_tool(BrowserHost& host, const h::native::ToolCall& call) {
  // Once a stop reason exists, no further failure is recorded.
  const bool stopped = host.turn_state.with([](TurnState& s) {
    if (s.loop_guard.stop_reason()) return true;
    s.loop_guard.record_failure("TOOL_UNAVAILABLE");
    return false;
  });
  if (stopped) return std::unexpected(h::Error::other(std::string(unavailable_after_stop)));
  const FinishedCall finished{call.id, call.name, call.arguments};
  return harness_output(
      host.receipt(finished, tk::ToolOutput::text(unavailable_tool_message(call.name)), false, "error"));
}

}  // namespace ilvo::host
