// How an error's fixed message takes its cause: one sentence, not two run
// together. A message that is a sentence gives its full stop to the end:
// "Could not connect to the provider." and "timed out" read "Could not
// connect to the provider: timed out."; a heading without a stop ("Could
// not read MCP stdin") takes ": " and the cause as it is. Every error type
// that renders "message: cause" joins through here.
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

// The message alone when the cause is empty.
std::string with_cause(std::string_view message, std::string_view cause);

}  // namespace kit::text
