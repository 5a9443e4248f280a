// Small builders shared by the native-session suites.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "brask/harness/native/session.h"
#include "kit/json/json.h"

namespace brask::harness::native::testing {

using config::ProviderKind;
namespace json = kit::json;

// Written out by hand, so a new kind has to be added here before loops over this array reach it.
inline constexpr ProviderKind all_kinds[] = {
    ProviderKind::openai, ProviderKind::anthropic,         ProviderKind::gemini,
    ProviderKind::ollama, ProviderKind::openai_compatible, ProviderKind::openrouter};

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. On malformed
// text the test is marked failed with the parser's error and the text, and execution goes on.
inline json::Value parse(std::string_view text) {
  json::Value v;
  json::Error e;
  EXPECT_TRUE(json::parse(text, v, e)) << e.to_string() << " in " << text;
  return v;
}

// Lookup that finds no terms for whatever model name it is given.
inline std::optional<provider::OpenAIModelTerms> no_catalog(std::string_view) { return std::nullopt; }

// A session over one user message "hi" with the instructions "Be brief.".
inline Session make_session(ProviderKind kind) {
  auto s = Session::create(kind, provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}}}, "Be brief.",
                           no_catalog);
  EXPECT_TRUE(s.has_value());
  // The dereferenced result is an lvalue, so without the move this would ask for a copy.
  return std::move(*s);
}

inline std::string compact(const json::Value& v) { return json::to_compact(v); }
inline std::string item(const Session& s, std::size_t i) { return compact(s.conversation().at(i)); }
// The marker for a missing key cannot be mistaken for a value: a JSON string with that text would
// come back in quotes.
inline std::string body_member(const Session& s, std::string_view key) {
  const auto* v = s.body().find(key);
  return v ? compact(*v) : "<absent>";
}

inline ToolCallResult result(std::string id, std::string name, json::Value output, std::size_t images = 0,
                             bool is_error = false) {
  ToolCallResult r{.call_id = std::move(id),
                   .name = std::move(name),
                   .arguments = "{}",
                   .output = std::move(output),
                   .is_error = is_error};
  // Image data is numbered from zero, so images = 2 yields P0 and P1, letting a test tell them
  // apart and check their order.
  for (std::size_t i = 0; i < images; ++i) r.images.push_back({"image/png", "P" + std::to_string(i)});
  return r;
}

}  // namespace brask::harness::native::testing
