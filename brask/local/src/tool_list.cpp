#include "brask/local/tool_list.h"

#include "brask/local/literal.h"
#include "kit/json/json.h"
#include "kit/json/writer.h"

namespace brask::local {

std::expected<FunctionTool, std::string> local_engine_tool(std::string_view name, std::string_view description,
                                                           const kit::json::Value& parameters) {
  // The replacement only touches "<|", which outside a JSON string would
  // already be invalid JSON, so the text reads back unless it was broken.
  auto read = kit::json::from_text<kit::json::Value>(literal_text(kit::json::to_compact(parameters)));
  if (!read) return std::unexpected(read.error().to_string());
  if (!read->is_object())
    return std::unexpected("The parameters of tool `" + std::string(name) + "` are not a JSON object.");
  return FunctionTool{
      .name = std::string(name), .description = literal_text(description), .parameters = std::move(read->as_object())};
}

}  // namespace brask::local
