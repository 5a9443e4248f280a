/*
 * Builds the server's identity object and wraps it under a namespaced metadata key, so a result
 * that carries the metadata reports the same name and version.
 */
#include "ilvo/mcp/server_info.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

Value server_info(std::string_view version) {
  return Object{{"name", "Ilvo"},
                {"title", "Ilvo"},
                {"version", version},
                {"description", "Browser capture and automation through Ilvo's embedded Chromium runtime"},
                {"websiteUrl", website_url}};
}

Value result_meta(std::string_view version) {
  return Object{{"io.modelcontextprotocol/serverInfo", server_info(version)}};
}

}  // namespace ilvo::mcp
