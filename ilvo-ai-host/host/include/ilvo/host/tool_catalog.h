// What the user is shown of the browser tools: the catalog that `tools`
// prints, the activity record of one tool call, and the page URL of a
// finished call's receipt. Nothing here contacts the browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brask/harness/toolkit/tool.h"
#include "kit/json/value.h"

namespace ilvo::host {

// The 15 entries {"name", "description", "enabled": true} in catalog order,
// from tool values built without a pinned session, with image support
// unknown and an empty observation scope (so no decision-model profile).
kit::json::Value tool_catalog();

// One tool call's activity. status: 0 running, 1 completed, 2 failed.
struct ToolActivity {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  std::uint8_t status = 0;
  friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};

// The title by tool name and the detail from the first listed argument that
// holds a non-blank string (trimmed). Arguments that are not one JSON value
// count as null.
ToolActivity tool_activity(std::string_view id, std::string_view name, std::string_view arguments, std::uint8_t status);

// The "url" string of an output that is one JSON object, else the first
// http(s) word after "PAGE " at the start of a line of its text.
std::optional<std::string> receipt_url(const brask::harness::toolkit::ToolOutput& output);

}  // namespace ilvo::host
