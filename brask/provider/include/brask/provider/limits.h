// Byte limits of every provider exchange. A provider (or an endpoint the user
// typed in) must never make us buffer without bound, so each read of a reply
// and each request we build has one of these caps.
#pragma once

#include <cstddef>

namespace brask::provider {

// Largest compact request body of a native session unless its owner sets
// another; run, chat and probe sessions take the agent limit.
inline constexpr std::size_t default_request_byte_limit = 2'000'000;
inline constexpr std::size_t agent_request_byte_limit = 100'663'296;
// Sum of the message contents of one chat request.
inline constexpr std::size_t content_byte_limit = 2'000'000;
// Whole reply body (streamed or not), one buffered stream line, and the body
// of a rate-limit answer.
inline constexpr std::size_t response_body_byte_limit = 8'000'000;
inline constexpr std::size_t stream_line_byte_limit = 4'000'000;
inline constexpr std::size_t rate_limit_body_byte_limit = 65'536;

}  // namespace brask::provider
