// The JSON Schemas of tool arguments that the catalog publishes and that
// several tools share. Each builder returns a new value; objects keep their
// keys in the order written, which is the order on the wire, and every bound
// is a JSON integer.
//
// Conventions every schema here follows: an object schema's keys come as
// `type`, `properties`, `required`, `anyOf`, `additionalProperties` (always
// false, always last); a property's keys come as `type` (or `const`), its
// constraints, `default`, `description`. Shapes are written out in full at
// every use: no `$ref`, no shared definitions.
//
// The schemas inform the client; the adapter never checks a call against
// them. What it accepts is decided by the argument records (arguments.h),
// which take everything these schemas allow and more.
#pragma once

#include "kit/json/value.h"

namespace ilvo::mcp {

// {"type":"object","additionalProperties":false}: no `properties` key at all.
kit::json::Value empty_arguments_schema();

// The eight selector-based page actions, {"oneOf":[click, wait-for, type,
// clear, press, select, wait, click-link]}, each variant closed and tagged by
// {"const": word} under `action`. The items of `ilvo_capture`'s `actions` and
// the `action` of `ilvo_page_action`.
kit::json::Value page_action_schema();

// One action on an element reference of a stored observation: a single
// closed object schema requiring only `action`. The items of `ilvo_action`'s
// `actions`.
kit::json::Value observation_action_schema();

// Input schemas of four tools.
kit::json::Value capture_input_schema();     // ilvo_capture
kit::json::Value navigate_input_schema();    // ilvo_navigate
kit::json::Value read_input_schema();        // ilvo_read
kit::json::Value screenshot_input_schema();  // ilvo_take_screenshot

}  // namespace ilvo::mcp
