// The harness's tool definitions in the engine's form. Descriptions and
// parameter schemas reach the chat template, so they pass `literal_text`
// first; the schema is rewritten as text and read back.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/local/engine.h"
#include "kit/json/value.h"

namespace brask::local {

// One tool; fails (with a text) when the parameters are not a JSON object.
std::expected<FunctionTool, std::string> local_engine_tool(std::string_view name, std::string_view description,
                                                           const kit::json::Value& parameters);

// Every definition (anything with `name`, `description` and a JSON
// `parameters`), in order; the first failure fails the whole list.
template <class Definition>
std::expected<std::vector<FunctionTool>, std::string> local_engine_tool_list(std::span<const Definition> definitions) {
  std::vector<FunctionTool> tools;
  tools.reserve(definitions.size());
  for (const auto& d : definitions) {
    auto tool = local_engine_tool(d.name, d.description, d.parameters);
    if (!tool) return std::unexpected(std::move(tool.error()));
    tools.push_back(std::move(*tool));
  }
  return tools;
}

}  // namespace brask::local
