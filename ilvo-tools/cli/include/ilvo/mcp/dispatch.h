// The tool dispatch: carries out one `tools/call` from its params to the
// tool result.
//
// Faults of the request itself are JSON-RPC errors -32602: a name that is
// missing or not a string ("Tool name is required"), a name no catalog
// entry carries, compared byte for byte ("Unknown tool: NAME"), arguments
// that are present but not an object, null included ("Tool arguments must
// be an object"; absent arguments are the empty object). Everything after a
// known tool is chosen is a tool result, flagged as an error where it
// failed: the argument record is read, converted into the client request
// where the tool has one (argument_checks.h), the handler runs
// (handlers.h), and the result is shaped for the tool (results.h).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ilvo/mcp/handlers.h"
#include "ilvo/mcp/results.h"
#include "ilvo/mcp/server.h"
#include "kit/json/value.h"

namespace ilvo::mcp {

// What one tool's step gives the result builder: the handler's outcome and
// how the result is shaped from it.
struct ToolOutcome {
  HandlerOutcome outcome;
  ResultShaping shaping = ResultShaping::plain;
  std::optional<PrewrittenEvents> events;  // a capture's, once its stream started
};

// One row of the tool table: the tool's name and what reads its arguments
// and runs its handler.
struct ToolRoute {
  std::string_view name;
  ToolOutcome (*run)(const ToolContext& context, const kit::json::Value& arguments);
};

// One row per catalog entry, in catalog order.
std::span<const ToolRoute> tool_routes();

// Carries out one `tools/call` (see the top of this file).
ToolCallOutcome call_tool(const ToolCallContext& call);

}  // namespace ilvo::mcp
