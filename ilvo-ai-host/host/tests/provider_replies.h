// Streamed Chat Completions replies and the fake provider's routes for them,
// shared by the end-to-end runs.
#pragma once

#include <string>

#include "kit/json/json.h"

namespace ilvo::host::test {

inline std::string tool_call_reply(std::string id, std::string name, std::string arguments) {
  namespace json = kit::json;
  json::Object call{{"index", 0},
                    {"id", std::move(id)},
                    {"function", json::Object{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  json::Object delta{{"tool_calls", json::Array{std::move(call)}}};
  return "data: " +
         json::to_text(json::Value(json::Object{{"choices", json::Array{json::Object{{"delta", std::move(delta)}}}}})) +
         "\n\ndata: " + R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" + "\n\ndata: [DONE]\n\n";
}

inline std::string text_reply(std::string text) {
  namespace json = kit::json;
  return "data: " +
         json::to_text(json::Value(
             json::Object{{"choices", json::Array{json::Object{{"delta", json::Object{{"content", std::move(text)}}},
                                                               {"finish_reason", "stop"}}}}})) +
         "\n\ndata: [DONE]\n\n";
}

// One answer of the provider, given once.
inline kit::json::Value provider_route(std::string body) {
  return kit::json::Object{{"method", "POST"},
                           {"path", "/v1/chat/completions"},
                           {"content_type", "text/event-stream"},
                           {"body", std::move(body)},
                           {"times", 1}};
}

}  // namespace ilvo::host::test
