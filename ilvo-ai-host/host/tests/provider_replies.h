// Streamed Chat Completions replies and the fake provider's routes for them,
// and the fake browser's RPC answers, shared by the end-to-end runs.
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

// One RPC answer of the fake browser in the browser's envelope; `times`
// (0: every time) lets one path answer differently call after call.
inline kit::json::Value browser_route(std::string method, std::string path, std::string data, int times = 0,
                                      int delay_ms = 0) {
  kit::json::Object route{{"method", std::move(method)},
                          {"path", std::move(path)},
                          {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                          {"body", R"({"status":"ok","request_id":"r1","data":)" + data + "}"}};
  if (times > 0) route.insert_or_assign("times", times);
  if (delay_ms > 0) route.insert_or_assign("delay_ms", delay_ms);
  return route;
}

// A browser failure reply: the error envelope around `error` (id, code,
// message, retryable, details) with the HTTP `status`.
inline kit::json::Value browser_error_route(std::string method, std::string path, int status, kit::json::Value error,
                                            int times = 0) {
  kit::json::Object envelope{{"status", "error"}, {"request_id", "r1"}, {"error", std::move(error)}};
  kit::json::Object route{{"method", std::move(method)},
                          {"path", std::move(path)},
                          {"status", status},
                          {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                          {"body", kit::json::to_compact(kit::json::Value(std::move(envelope)))}};
  if (times > 0) route.insert_or_assign("times", times);
  return route;
}

// The browser's status report: ready, so a run may start.
inline kit::json::Value ready_status_route() {
  return browser_route("GET", "/v1/status",
                       R"({"overall_status":"ok","running_count":1,"total_count":1,"build":null,"checks":[]})");
}

}  // namespace ilvo::host::test
