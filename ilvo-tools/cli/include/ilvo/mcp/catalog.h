// The tool catalog of `ilvo-mcp`: the 22 browser tools it offers, in the
// fixed order in which `tools/list` sends them and among which `tools/call`
// looks up the called name (exact, case-sensitive).
//
// A tool definition is an object with exactly six keys, in this order:
// `name`, `title`, `description`, `inputSchema`, `outputSchema` (always
// {"type":"object"}) and `annotations` (the four MCP behaviour hints
// `readOnlyHint`, `destructiveHint`, `idempotentHint`, `openWorldHint`, all
// present, in that order).
#pragma once

#include <cstddef>
#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

inline constexpr std::size_t tool_count = 22;

// The 22 definitions in catalog order. Built once, on first use, from
// constant data and never changed afterwards, so any thread may read it.
const kit::json::Array& mcp_tool_catalog();

// One definition; `input_schema` and `annotations` are taken over as given.
kit::json::Value mcp_tool_definition(std::string_view name, std::string_view title, std::string_view description,
                                     kit::json::Value input_schema, kit::json::Value annotations);

// The two hint sets several tools share: read-only, non-destructive,
// idempotent, and closed-world or open-world.
kit::json::Value read_only_annotations();
kit::json::Value read_only_open_world_annotations();

}  // namespace ilvo::mcp
