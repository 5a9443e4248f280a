// What reading a text gives, as one comparable string: "ok: " and the value
// written back as compact JSON, or the error message (with its position when
// read from text). Tables of cases compare against it.
#pragma once

#include <string>
#include <string_view>

#include "kit/json/json.h"

namespace test_support {

template <class T>
std::string read_text(std::string_view text) {
  auto r = kit::json::from_text<T>(text);
  return r ? "ok: " + kit::json::to_text(*r) : r.error().to_string();
}

// Parses the text into a Value first, as the MCP adapter holds its arguments;
// the result is then also written through the Value writer.
template <class T>
std::string read_value(std::string_view text) {
  kit::json::Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) return "unparsable: " + e.to_string();
  auto r = kit::json::from_value<T>(v);
  return r ? "ok: " + kit::json::to_compact(kit::json::to_value(*r)) : r.error().to_string();
}

}  // namespace test_support
