/*
 * Shapes a failure as an error status plus a nested object whose id holds the code.
 */
#include "ilvo/mcp/tool_error.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

Value error_payload(std::string_view code, std::string_view message) {
  return Object{{"status", "error"}, {"error", Object{{"id", code}, {"message", message}}}};
}

}  // namespace ilvo::mcp
