/*
 * Builds a JSON list of the tools with their names and descriptions, and works out what to show
 * for one call: an activity title with an optional detail, and the URL its output names. The
 * catalog constructs each tool just to read its texts. The two per-call functions depend on their
 * arguments and the fixed label table, and keep nothing between calls.
 */
#include "ilvo/host/tool_catalog.h"

#include "ilvo/host/activity_labels.h"
#include "ilvo/host/browser_tools.h"
#include "ilvo/host/probe_tool.h"
#include "ilvo/host/status_tools.h"
#include "kit/text/unicode.h"
#include "tool_texts.h"

namespace ilvo::host {

using kit::json::Object;
using kit::json::Value;

namespace {

template <class T>
Value entry(const T& tool) {
  return Object{{"name", std::string_view(tool.name())},
                {"description", std::string_view(tool.description())},
                {"enabled", true}};
}

}  // namespace

Value tool_catalog() {
  // Tools as a host without a pinned session would build them; no request is
  // sent and the values carry no operations.
  const BrowserToolState state{ModelCapabilityProfile{}, client::IlvoClient::local(), std::nullopt,
                               ObservationScope::create(), nullptr};
  kit::json::Array out;
  // Matches the fifteen pushes below.
  out.reserve(15);
  out.push_back(entry(BeginTaskTool(state)));
  out.push_back(entry(IlvoStatusTool(state.client)));
  out.push_back(entry(IlvoNotificationsTool(state.client)));
  out.push_back(entry(IlvoCurrentPageTool(state)));
  out.push_back(entry(IlvoCaptureTool(state)));
  out.push_back(entry(IlvoNavigateTool(state)));
  out.push_back(entry(IlvoReadTool(state)));
  out.push_back(entry(IlvoRecallTool(state)));
  out.push_back(entry(IlvoRecallVisualTool(state)));
  out.push_back(entry(IlvoObserveTool(state)));
  out.push_back(entry(IlvoFindTool(state)));
  out.push_back(entry(IlvoActionTool(state)));
  out.push_back(entry(delegate::BrowserTool(state, std::nullopt)));
  out.push_back(entry(IlvoWaitAndActTool(state)));
  out.push_back(entry(ModelProbeTool()));
  return out;
}

ToolActivity tool_activity(std::string_view id, std::string_view name, std::string_view arguments,
                           std::uint8_t status) {
  const Value args = arguments_value(arguments);
  // The general title stays when no row matches, as for ilvo_begin_task.
  ToolActivity out{std::string(id), std::string(texts::other_tool_running), std::nullopt, status};
  if (name == "ilvo_action" || name == "ilvo_wait_and_act") {
    auto label = name == "ilvo_action" ? native_action_label(args, false) : action_activity_label(args, false);
    out.title = std::move(label.title);
    out.detail = std::move(label.detail);
    return out;
  }
  for (const auto& row : texts::tool_labels) {
    if (row.tool != name) continue;
    out.title = std::string(row.running);
    if (const auto* o = args.if_object())
      for (auto key : row.detail_keys) {
        // Rows with fewer than two keys leave the rest empty, so the first empty key ends the
        // search.
        if (key.empty()) break;
        const Value* v = o->find(key);
        const std::string* s = v ? v->if_string() : nullptr;
        if (!s) continue;
        // The first key with a non-blank string wins: for ilvo_read, a blank or missing url falls
        // through to query.
        if (const auto t = kit::text::trim(*s); !t.empty()) {
          out.detail = std::string(t);
          break;
        }
      }
    break;
  }
  return out;
}

std::optional<std::string> receipt_url(const brask::harness::toolkit::ToolOutput& output) {
  namespace tk = brask::harness::toolkit;
  // A sole JSON block with a string url answers at once. Any other output, including JSON without
  // one, is rendered and searched line by line.
  if (output.blocks.size() == 1)
    if (const auto* j = std::get_if<tk::JsonBlock>(&output.blocks.front()))
      if (const auto* o = j->value.if_object())
        if (const Value* url = o->find("url"); url && url->is_string()) return url->as_string();
  const std::string text = output.render();
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Advances before the checks, so the continue statements below cannot loop on the same line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A carriage return is dropped only where a newline followed it; a last line without a newline
    // keeps its own.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (line.size() < 5 || !line.starts_with("PAGE ")) continue;
    const auto words = kit::text::split_white_space(line.substr(5));
    if (words.empty()) continue;
    const std::string_view word = words.front();
    // Only the first word after PAGE is tested. If it is not an http or https URL, the search goes
    // on to later lines.
    if (word.starts_with("http://") || (word.size() >= 8 && word.starts_with("https://"))) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace ilvo::host
