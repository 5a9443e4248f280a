// The fixed values of the model probe, shared by the probe tool and the
// probe prompt so the two cannot drift apart.
#pragma once

#include <string_view>

namespace ilvo::host {

// 15 characters (capital letters, digits, underscores), compared byte for byte.
inline constexpr std::string_view probe_nonce = "ILVO_PROBE_7Q4K";
static_assert(probe_nonce.size() == 15);

// What the probe tool answers to the right nonce.
inline constexpr std::string_view probe_tool_reply = "ILVO_TOOL_OK";

// The final answer the probe prompt asks the model for (12 capital letters
// and underscores).
inline constexpr std::string_view probe_expected_answer = "PROBE_PASSED";
static_assert(probe_expected_answer.size() == 12);

}  // namespace ilvo::host
