// What the delegate's process tests share: small pages of the fake browser,
// its routes, and decision replies that put all weight on chosen options of
// the questions the run will ask.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ilvo/client/observation.h"
#include "ilvo/host/delegate/space.h"
#include "kit/json/json.h"

namespace ilvo::host::delegate::test {

inline client::ObservationElement button(std::string ref, std::string name) {
  return {.ref = std::move(ref), .role = "button", .name = std::move(name), .in_viewport = true};
}

inline client::ObservationOperationData page(std::string id, std::string text,
                                             std::vector<client::ObservationElement> elements = {
                                                 button("e1", "Pricing")}) {
  client::ObservationOperationData d;
  d.page = {.id = "p1", .session_id = "sess-a", .url = "https://shop.test/plans"};
  d.observation.id = std::move(id);
  d.observation.title = "Plans";
  d.observation.viewport = {.css_width = 800, .css_height = 600};
  d.observation.content = {{.kind = "paragraph", .text = std::move(text)}};
  d.observation.elements = std::move(elements);
  return d;
}

// A browser reply in the API's envelope.
inline kit::json::Value ok_route(std::string method, std::string path, std::string data,
                                 std::optional<int> times = std::nullopt) {
  kit::json::Object r{{"method", std::move(method)},
                      {"path", std::move(path)},
                      {"headers", kit::json::Object{{"X-Request-Id", "r1"}}},
                      {"body", R"({"status":"ok","request_id":"r1","data":)" + data + "}"}};
  if (times) r.insert_or_assign("times", *times);
  return r;
}
inline kit::json::Value route(std::string path, const client::ObservationOperationData& data,
                              std::optional<int> times = std::nullopt) {
  return ok_route("POST", std::move(path), kit::json::to_text(data), times);
}

// The questions a run asks on `data` when every element is exposed.
inline kit::json::Value questions_on(const client::ObservationOperationData& data, const Args& args = {}) {
  std::set<std::string> refs;
  for (const auto& e : data.observation.elements) refs.insert(e.ref);
  return Space::build(data.observation, refs).questions(args);
}

// A valid choice answer for every question in `chosen`.
inline kit::json::Value decisions(const kit::json::Value& questions, const std::map<std::string, std::string>& chosen,
                                  std::uint64_t input_tokens = 40, std::uint64_t output_tokens = 2) {
  using kit::json::Object;
  using kit::json::Value;
  Object answers;
  for (const auto& [id, label] : chosen) {
    Object probabilities;
    for (const auto& member : questions.find(id)->find("criteria")->as_object())
      probabilities.insert_or_assign(member.first, Value(member.first == label ? 1.0 : 0.0));
    answers.insert_or_assign(id, Value(Object{{"type", Value("choice")},
                                              {"choice", Value(label)},
                                              {"confidence", Value(0.9)},
                                              {"probabilities", Value(std::move(probabilities))}}));
  }
  return Value(
      Object{{"answers", Value(std::move(answers))},
             {"usage", Value(Object{{"input_tokens", Value(input_tokens)}, {"output_tokens", Value(output_tokens)}})}});
}

// The fake decision endpoint's script: these replies in turn.
inline std::string reply_script(const std::vector<kit::json::Value>& replies) {
  kit::json::Array script;
  for (const auto& r : replies)
    script.push_back(kit::json::Value(kit::json::Object{{"body", kit::json::Value(kit::json::to_text(r))}}));
  return kit::json::to_text(kit::json::Value(std::move(script)));
}

}  // namespace ilvo::host::delegate::test
