/*
 * Builds the tools/list result from the catalog; a stateless request also gets the result type,
 * the cache lifetime and scope, and the server metadata.
 */
#include "ilvo/mcp/tools_list.h"

#include "ilvo/mcp/catalog.h"
#include "ilvo/mcp/server_info.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

Value tools_list_result(bool stateless, std::string_view version) {
  Object result{{"tools", mcp_tool_catalog()}};
  if (stateless) {
    result.insert_or_assign("resultType", "complete");
    result.insert_or_assign("ttlMs", tools_list_ttl_ms);
    result.insert_or_assign("cacheScope", "public");
    result.insert_or_assign("_meta", result_meta(version));
  }
  return result;
}

}  // namespace ilvo::mcp
