// The result of `tools/list`: the whole catalog under `tools`, in catalog
// order, in both protocol generations. There is no paging.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

// How long a stateless client may reuse a listing, in milliseconds.
inline constexpr std::uint64_t tools_list_ttl_ms = 3600000;

// {"tools":[...]} for a legacy request; a stateless one also gets, in this
// order, "resultType":"complete", "ttlMs", "cacheScope":"public" and "_meta"
// (result_meta of `version`).
kit::json::Value tools_list_result(bool stateless, std::string_view version);

}  // namespace ilvo::mcp
