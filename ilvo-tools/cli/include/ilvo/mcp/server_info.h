// Who the adapter says it is: the server information object of `initialize`
// answers and the result metadata that stateless answers carry under `_meta`.
#pragma once

#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

// The product's web address, published as `websiteUrl`: a build setting
// (ILVO_WEBSITE_URL).
inline constexpr std::string_view website_url = ILVO_WEBSITE_URL;

// {"name":"Ilvo","title":"Ilvo","version":version,"description":...,"websiteUrl":...}
kit::json::Value server_info(std::string_view version);

// {"io.modelcontextprotocol/serverInfo": server_info(version)}
kit::json::Value result_meta(std::string_view version);

}  // namespace ilvo::mcp
