// The faults the adapter raises itself while carrying out a tool call. Each
// is an upper-case code and a message; a client sees it as the structured
// value of a failed tool result, in the shape of the browser's own failure
// envelope: {"status":"error","error":{"id":CODE,"message":TEXT}}.
#pragma once

#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

// Codes of the faults found before any request reaches the browser.
inline constexpr std::string_view invalid_arguments_code = "INVALID_ARGUMENTS";
inline constexpr std::string_view invalid_output_uri_code = "INVALID_OUTPUT_URI";
// The code of a result too long to be written as one MCP message.
inline constexpr std::string_view result_too_large_code = "MCP_RESULT_TOO_LARGE";

struct ToolError {
  std::string code;  // upper case, e.g. "INVALID_ARGUMENTS"
  std::string message;

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

// {"status":"error","error":{"id":code,"message":message}}, keys in that order.
kit::json::Value error_payload(std::string_view code, std::string_view message);
inline kit::json::Value error_payload(const ToolError& error) { return error_payload(error.code, error.message); }

}  // namespace ilvo::mcp
