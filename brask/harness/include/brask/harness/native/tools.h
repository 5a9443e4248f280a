// The tool records that cross the native session: what the host offers
// (definitions), what a model asked for (calls) and what the host answered
// (results and their images).
#pragma once

#include <string>
#include <vector>

#include "kit/json/value.h"

namespace brask::harness::native {

// A host tool as offered to the model. `parameters` is a JSON Schema object.
struct ToolDefinition {
  std::string name;
  std::string description;
  kit::json::Value parameters;
};

// One tool call of a finished reply. Calls the provider sent without an ID
// carry a generated one beginning "brask-", which is never sent back.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

struct ToolImage {
  std::string media_type;  // such as "image/png"
  std::string data;        // standard base64
};

// The outcome of one executed tool call.
struct ToolCallResult {
  std::string call_id;
  std::string name;
  std::string arguments;  // compact JSON text
  std::vector<ToolImage> images;
  kit::json::Value output;
  bool is_error = false;
};

// A later rewrite of a recorded result; the result keeps its error flag.
struct ResultReplacement {
  std::vector<ToolImage> images;
  kit::json::Value output;
};

}  // namespace brask::harness::native
