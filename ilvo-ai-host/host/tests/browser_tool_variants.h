// Every schema variant of the browser tools: pinned or not, and for the four
// tools that narrow their modes, image tool results supported or unknown.
// Labels read "TOOL[ pinned][ supported|unknown]".
#pragma once

#include <string>
#include <vector>

#include "ilvo/host/browser_tools.h"
#include "kit/json/value.h"

namespace ilvo::host::testing {

// One schema together with the inputs that produced it. The label is the key in the golden file
// and in the validators' output, so it must be unique; pinned and images are kept so that a test
// can rebuild the matching state.
struct SchemaVariant {
  std::string tool;
  std::string label;
  bool pinned = false;
  CapabilitySupport images = CapabilitySupport::supported;
  kit::json::Value schema;
};

// The initialisers are positional and must follow the order BrowserToolState expects. A pinned
// state carries the session "s1", an unpinned one no session at all. A caller that wants to
// observe tool calls sets operations on the returned state first.
inline BrowserToolState variant_state(bool pinned, CapabilitySupport images) {
  ModelCapabilityProfile profile;
  profile.image_tool_results = images;
  return {profile, client::IlvoClient("http://127.0.0.1:9/v1"),
          pinned ? std::optional<std::string>("s1") : std::nullopt, ObservationScope::create(), nullptr};
}

inline kit::json::Value schema_of(std::string_view tool, const BrowserToolState& s) {
  if (tool == "ilvo_begin_task") return BeginTaskTool(s).parameters();
  if (tool == "ilvo_current_page") return IlvoCurrentPageTool(s).parameters();
  if (tool == "ilvo_capture") return IlvoCaptureTool(s).parameters();
  if (tool == "ilvo_navigate") return IlvoNavigateTool(s).parameters();
  if (tool == "ilvo_read") return IlvoReadTool(s).parameters();
  if (tool == "ilvo_recall") return IlvoRecallTool(s).parameters();
  if (tool == "ilvo_recall_visual") return IlvoRecallVisualTool(s).parameters();
  if (tool == "ilvo_observe") return IlvoObserveTool(s).parameters();
  if (tool == "ilvo_find") return IlvoFindTool(s).parameters();
  if (tool == "ilvo_action") return IlvoActionTool(s).parameters();
  if (tool == "ilvo_wait_and_act") return IlvoWaitAndActTool(s).parameters();
  // Takes whatever name matched nothing above, so a new tool needs its own branch before this line
  // or its label would carry the delegate tool's schema.
  return delegate::BrowserTool(s, std::nullopt).parameters();
}

// Calls the named tool (any but the status, notifications and delegate tools)
// built from `s`.
inline brask::harness::toolkit::ToolResult call_tool(std::string_view tool, const BrowserToolState& s,
                                                     std::string_view arguments) {
  if (tool == "ilvo_begin_task") return BeginTaskTool(s).call(arguments);
  if (tool == "ilvo_current_page") return IlvoCurrentPageTool(s).call(arguments);
  if (tool == "ilvo_capture") return IlvoCaptureTool(s).call(arguments);
  if (tool == "ilvo_navigate") return IlvoNavigateTool(s).call(arguments);
  if (tool == "ilvo_read") return IlvoReadTool(s).call(arguments);
  if (tool == "ilvo_recall") return IlvoRecallTool(s).call(arguments);
  if (tool == "ilvo_recall_visual") return IlvoRecallVisualTool(s).call(arguments);
  if (tool == "ilvo_observe") return IlvoObserveTool(s).call(arguments);
  if (tool == "ilvo_find") return IlvoFindTool(s).call(arguments);
  if (tool == "ilvo_action") return IlvoActionTool(s).call(arguments);
  // Also the fallback for unmatched names: a tool without a branch here would have its arguments
  // judged as ilvo_wait_and_act's.
  return IlvoWaitAndActTool(s).call(arguments);
}

// Expands the table into 26 variants in a fixed order: by tool, unpinned before pinned, supported
// before unknown. The golden file is written in that order.
inline std::vector<SchemaVariant> schema_variants() {
  struct Tool {
    std::string_view name;
    // Whether the tool also gets a pinned variant.
    bool pins;
    // Whether image support changes the schema, which doubles the tool's variants and adds the
    // image suffix to their labels.
    bool narrows;
  };
  const Tool tools[] = {
      {"ilvo_begin_task", true, false},     {"ilvo_current_page", true, false}, {"ilvo_capture", true, false},
      {"ilvo_navigate", true, true},        {"ilvo_read", true, false},         {"ilvo_recall", false, false},
      {"ilvo_recall_visual", false, false}, {"ilvo_observe", true, true},       {"ilvo_find", false, false},
      {"ilvo_action", false, true},         {"ilvo_wait_and_act", true, true},  {"ilvo_delegate_browser", false, false},
  };
  std::vector<SchemaVariant> out;
  for (const auto& t : tools)
    for (bool pinned : {false, true}) {
      if (pinned && !t.pins) continue;
      for (auto images : {CapabilitySupport::supported, CapabilitySupport::unknown}) {
        // Tools that do not narrow appear once per pin state, built with image support and
        // labelled without a suffix.
        if (!t.narrows && images != CapabilitySupport::supported) continue;
        std::string label(t.name);
        if (pinned) label += " pinned";
        // ilvo_navigate thus yields "ilvo_navigate supported", "ilvo_navigate unknown",
        // "ilvo_navigate pinned supported" and "ilvo_navigate pinned unknown", while ilvo_read
        // yields just "ilvo_read" and "ilvo_read pinned".
        if (t.narrows) label += images == CapabilitySupport::supported ? " supported" : " unknown";
        out.push_back({std::string(t.name), label, pinned, images, schema_of(t.name, variant_state(pinned, images))});
      }
    }
  return out;
}

}  // namespace ilvo::host::testing
