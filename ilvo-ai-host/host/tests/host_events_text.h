// Test helpers of the browser-host tests: JSON text read into a value, and
// host events written as one comparable line each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ilvo/host/host_events.h"
#include "kit/json/json.h"

namespace ilvo::host::testing {

inline kit::json::Value parse_json(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  EXPECT_TRUE(kit::json::parse(text, v, e)) << e.to_string() << ": " << text.substr(0, 200);
  return v;
}

// "activity ID|TITLE|DETAIL|STATUS", "call ID|NAME|STATUS|ARGUMENTS|OUTPUT"
// (then "|cut" and "|images N" when set), "text TEXT" or "usage".
inline std::string describe(const HostEvent& event) {
  if (const auto* a = std::get_if<ToolActivity>(&event))
    return "activity " + a->id + "|" + a->title + "|" + a->detail.value_or("-") + "|" + std::to_string(a->status);
  if (const auto* c = std::get_if<ToolCallRecord>(&event))
    return "call " + c->id + "|" + c->tool_name + "|" + c->status + "|" + c->arguments + "|" + c->output.value_or("-") +
           (c->output_truncated ? "|cut" : "") +
           (c->images.empty() ? "" : "|images " + std::to_string(c->images.size()));
  if (const auto* t = std::get_if<AssistantText>(&event)) return "text " + t->text;
  return "usage";
}

}  // namespace ilvo::host::testing
