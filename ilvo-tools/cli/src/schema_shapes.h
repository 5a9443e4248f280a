// Property shapes that the tool schemas repeat, each built anew at every use
// so a schema never shares a value with another. Keys are listed in their
// output order.
#pragma once

#include <cstdint>

#include "kit/json/value.h"

namespace ilvo::mcp::shapes {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

// {"type":"string"}
inline Value string() { return Object{{"type", "string"}}; }
// {"type":"string","minLength":1}: urls and identifiers.
inline Value non_empty_string() { return Object{{"type", "string"}, {"minLength", 1}}; }
// A non-empty string of at most `max` characters.
inline Value bounded_string(std::int64_t max) {
  return Object{{"type", "string"}, {"minLength", 1}, {"maxLength", max}};
}
// `profile` of the page tools; `ilvo_navigate` uses a plain non-empty string.
inline Value profile() { return bounded_string(128); }
inline Value boolean() { return Object{{"type", "boolean"}}; }
inline Value integer(std::int64_t minimum, std::int64_t maximum) {
  return Object{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
inline Value output_uri() { return Object{{"type", "string"}, {"format", "uri"}, {"pattern", "^file:///"}}; }
// Seconds the browser may spend: strictly positive.
inline Value timeout() { return Object{{"type", "number"}, {"exclusiveMinimum", 0}}; }
// Seconds to wait after loading: zero allowed.
inline Value wait() { return Object{{"type", "number"}, {"minimum", 0}}; }
inline Value observation_mode() {
  return Object{{"type", "string"}, {"enum", Array{"semantic", "hybrid", "visual"}}, {"default", "semantic"}};
}
// The key names a press action may send, in published order.
inline Array key_names() {
  return Array{"Enter",     "Tab",        "Escape", "Backspace", "Delete", "ArrowUp",  "ArrowDown",
               "ArrowLeft", "ArrowRight", "Home",   "End",       "PageUp", "PageDown", "Space"};
}

// A closed object schema: `type`, `properties`, then `required` and `anyOf`
// when not empty, then `additionalProperties` false.
inline Value object(Object properties, Array required = {}, Array any_of = {}) {
  Object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema.insert_or_assign("required", std::move(required));
  if (!any_of.empty()) schema.insert_or_assign("anyOf", std::move(any_of));
  schema.insert_or_assign("additionalProperties", false);
  return schema;
}

// {"required":[name]}: one alternative of an `anyOf`.
inline Value requires_member(const char* name) { return Object{{"required", Array{name}}}; }

}  // namespace ilvo::mcp::shapes
