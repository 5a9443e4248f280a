// The fixed values of the model probe, shared by the probe tool and the
// probe prompt so the two cannot drift apart.
#pragma once

#include <string_view>

namespace ilvo::host {

// 15 ASCII characters, compared byte for byte.
inline constexpr std::string_view probe_nonce = "ILVO-PROBE-7Q4K";
static_assert(probe_nonce.size() == 15);

// What the probe tool answers to the right nonce.
inline constexpr std::string_view probe_tool_reply = "ILVO_TOOL_OK";

// The final answer the probe prompt asks the model for.
inline constexpr std::string_view probe_expected_answer = "ILVO_PROBE_COMPLETE";

}  // namespace ilvo::host
