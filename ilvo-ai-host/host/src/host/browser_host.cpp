/*
 * Holds the browser tools and turns each finished tool call into events and a receipt. The
 * constructor registers the tools up front but offers a single one by name; offered_definitions
 * filters the registered tools by the current name list. receipt closes a call: it forgets the
 * preview, sends an activity and then a call record, and returns the content and images. Labels
 * written by a successful observation go into element_labels_ for later lookups.
 */
#include "ilvo/host/browser_host.h"

#include <algorithm>

#include "ilvo/host/activity_labels.h"
#include "ilvo/host/browser_tools.h"
#include "ilvo/host/receipt_content.h"
#include "ilvo/host/scoped_output.h"
#include "ilvo/host/status_tools.h"
#include "ilvo/host/tool_catalog.h"

namespace ilvo::host {

namespace tk = brask::harness::toolkit;

// session_id and scope are moved into members, so the body must read session_id_ and scope_.
// events_ has to be initialized before previews_, which moves from the same parameter; the class
// declaration sets that order, not this list.
BrowserHost::BrowserHost(const client::IlvoClient& client, std::optional<std::string> session_id,
                         const ModelCapabilityProfile& profile, SharedScope scope, HostEventSender events,
                         ChatResponseBudget budget_record, std::shared_ptr<const ToolOperations> operations)
    : budget(std::make_shared<Guarded<ChatResponseBudget>>()),
      session_id_(std::move(session_id)),
      scope_(std::move(scope)),
      events_(events),
      previews_(std::move(events)) {
  // Each tool value keeps only its own row of what the state offers.
  const BrowserToolState state{profile, client, session_id_, scope_, std::move(operations)};
  tools_.insert(register_begin_task_tool(BeginTaskTool(state)));
  tools_.insert(register_status_tool(IlvoStatusTool(client)));
  tools_.insert(register_notifications_tool(IlvoNotificationsTool(client)));
  tools_.insert(register_current_page_tool(IlvoCurrentPageTool(state)));
  tools_.insert(register_capture_tool(IlvoCaptureTool(state)));
  tools_.insert(register_navigate_tool(IlvoNavigateTool(state)));
  tools_.insert(register_read_tool(IlvoReadTool(state)));
  tools_.insert(register_recall_tool(IlvoRecallTool(state)));
  tools_.insert(register_recall_visual_tool(IlvoRecallVisualTool(state)));
  tools_.insert(register_observe_tool(IlvoObserveTool(state)));
  tools_.insert(register_find_tool(IlvoFindTool(state)));
  tools_.insert(register_action_tool(IlvoActionTool(state)));
  tools_.insert(register_wait_and_act_tool(IlvoWaitAndActTool(state)));
  // The delegate copies the scope's profiles and records whether it found
  // any; it is offered to the harness only when it did.
  delegate::BrowserTool delegate_tool(state, std::nullopt);
  if (delegate_tool.has_profiles()) tools_.insert(register_delegate_browser_tool(std::move(delegate_tool)));

  budget->set(std::move(budget_record));
  // Until this list is changed, offered_definitions returns ilvo_begin_task alone, although the
  // other tools are already registered.
  offered_tools.set({"ilvo_begin_task"});
}

std::vector<tk::ToolDefinition> BrowserHost::offered_definitions() const {
  // One copy of the names serves the whole loop, so a change made meanwhile cannot mix two lists.
  // The result follows registration output, not the order of this list, and a name without a
  // registered tool adds nothing.
  const auto offered = offered_tools.get();
  std::vector<tk::ToolDefinition> out;
  for (auto& definition : tools_.definitions())
    if (std::find(offered.begin(), offered.end(), definition.name) != offered.end())
      out.push_back(std::move(definition));
  return out;
}

ToolReceipt BrowserHost::receipt(const FinishedCall& call, const tk::ToolOutput& output, bool success,
                                 std::string_view status) {
  previews_.forget(call.id);
  ReceiptFields summary = receipt_fields(output);
  ToolActivity activity;
  if (success) {
    activity = tool_activity(call.id, call.tool_name, call.arguments, 1);
    activity.title = completed_tool_activity(call.tool_name, call.arguments);
    // Runs before this call's own labels are recorded below, so the label can come only from
    // earlier observations.
    personalize_action_activity(activity, call.tool_name, call.arguments, true, label(call.arguments));
    if (auto url = receipt_url(output)) activity.detail = std::move(*url);
    // Labels come from what an observation's own output wrote, kept in the
    // scope: a line that page text spelled (in a reading, say) names nothing.
    if (auto id = observation_id_in_output(output)) {
      // Copies the labels out of the callback, so element_labels_ takes its own lock only after
      // the scope's map has been released.
      auto written = scope_->written_labels.with([&](const auto& map) {
        const auto it = map.find(*id);
        return it == map.end() ? std::nullopt : std::optional(it->second);
      });
      if (written) element_labels_.record(std::move(*id), std::move(*written));
    }
  } else {
    // A failed call keeps the plain activity and records no labels.
    activity = tool_activity(call.id, call.tool_name, call.arguments, 2);
  }
  send(std::move(activity));
  ToolCallRecord record;
  record.id = call.id;
  record.tool_name = call.tool_name;
  record.status = status;
  record.arguments = redacted_tool_arguments(call.arguments);
  // Copied, not moved, because the receipt returned below still needs the images.
  record.images = summary.images;
  record.output = std::move(summary.text);
  record.output_truncated = summary.incomplete;
  send(std::move(record));
  // The content is built from the full output and the scope, not from the summary, whose text has
  // been moved into the record.
  return ToolReceipt{std::move(summary.images), receipt_content(output, *scope_), !success};
}

}  // namespace ilvo::host
