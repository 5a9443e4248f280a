// The two action schemas: the page-action union (selector-based actions, the
// JSON form of the wire `Action` tagged by `action`) and the observation
// action item (the fields of `ObservationAction`).
#include "ilvo/mcp/schemas.h"
#include "schema_shapes.h"

namespace ilvo::mcp {

namespace {

using namespace shapes;

// The tag carries only `const`, with no `type` beside it, because the constant already fixes both.
// Each variant below lists `action` as required, so a call without the word matches none of them.
Value action_tag(const char* word) { return Object{{"const", word}}; }

// The default is told in the description only, with no `default` key, unlike the same flag in
// `observation_action_schema`. Click and click-link share this text.
Value mouse_move_flag() {
  return Object{{"type", "boolean"},
                {"description",
                 "Whether to send a Chromium-local mouse-move event before button-down and button-up. Defaults to "
                 "true."}};
}

Value scroll_flag() {
  return Object{{"type", "boolean"},
                {"description",
                 "Whether to use bounded Chromium wheel input to bring an offscreen target into view before clicking. "
                 "Defaults to true."}};
}

// Here `type` is the name of a property, whose own schema is the constant "fuzzy-link". Both
// bounds of `threshold` are inclusive, so 0 and 1 fit while 1.01 does not.
Value fuzzy_link_match() {
  return object(Object{{"type", Object{{"const", "fuzzy-link"}}},
                       {"threshold", Object{{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}},
                Array{"type", "threshold"});
}

}  // namespace

Value page_action_schema() {
  // `oneOf` demands exactly one match. The variants stay exclusive because their `action`
  // constants differ, so a new variant needs a word of its own.
  Array variants;
  variants.reserve(8);
  variants.push_back(object(Object{{"action", action_tag("click")},
                                   {"selector", non_empty_string()},
                                   {"mouse_move", mouse_move_flag()},
                                   {"scroll", scroll_flag()}},
                            Array{"action", "selector"}));
  // `exclusiveMinimum` rules out a timeout of 0 but lets 0.5 through, and there is no upper bound.
  // Leaving the field out is how a caller asks for the remaining time.
  variants.push_back(object(
      Object{{"action", action_tag("wait-for")},
             {"selector", non_empty_string()},
             {"timeout", Object{{"type", "number"},
                                {"exclusiveMinimum", 0},
                                {"description",
                                 "Maximum seconds to wait for this selector. Defaults to the enclosing operation's "
                                 "remaining timeout."}}},
             {"strict", Object{{"type", "boolean"},
                               {"description",
                                "Fail immediately on HTTP error documents instead of waiting through intermediary "
                                "pages. Defaults to false."}}}},
      Array{"action", "selector"}));
  variants.push_back(
      object(Object{{"action", action_tag("type")}, {"selector", non_empty_string()}, {"text", non_empty_string()}},
             Array{"action", "selector", "text"}));
  variants.push_back(
      object(Object{{"action", action_tag("clear")}, {"selector", non_empty_string()}}, Array{"action", "selector"}));
  variants.push_back(object(Object{{"action", action_tag("press")},
                                   {"selector", non_empty_string()},
                                   {"key", Object{{"type", "string"}, {"enum", key_names()}}}},
                            Array{"action", "selector", "key"}));
  // The value is a plain string where other variants ask for a non-empty one, since an HTML option
  // may have an empty value.
  variants.push_back(
      object(Object{{"action", action_tag("select")}, {"selector", non_empty_string()}, {"value", string()}},
             Array{"action", "selector", "value"}));
  // The one variant without a selector or link. Its `seconds` may be 0 and has no maximum, while
  // the observation action stops at 60.
  variants.push_back(
      object(Object{{"action", action_tag("wait")}, {"seconds", Object{{"type", "number"}, {"minimum", 0}}}},
             Array{"action", "seconds"}));
  variants.push_back(object(Object{{"action", action_tag("click-link")},
                                   {"link", non_empty_string()},
                                   {"match", fuzzy_link_match()},
                                   {"mouse_move", mouse_move_flag()},
                                   {"scroll", scroll_flag()}},
                            Array{"action", "link", "match"}));
  return Object{{"oneOf", std::move(variants)}};
}

// One flat object serves all eight words, so the schema does not say which fields go with which
// action: {"action":"click"} without `ref` fits it.
Value observation_action_schema() {
  // Both wheel axes share the inclusive range -10000 to 10000 in whole numbers. The description is
  // a parameter because the meaning of the sign differs by axis.
  auto wheel_delta = [](const char* description) {
    return Object{{"type", "integer"}, {"minimum", -10000}, {"maximum", 10000}, {"description", description}};
  };
  // The pattern is anchored at both ends: "e12" fits, "e", "E12" and "e12x" do not. `scroll`
  // occurs twice with different roles, as a word of `action` and as a boolean field.
  return object(
      Object{
          {"ref", Object{{"type", "string"}, {"pattern", "^e[0-9]+$"}}},
          {"action", Object{{"type", "string"},
                            {"enum", Array{"click", "type", "clear", "press", "select", "hover", "scroll", "wait"}}}},
          {"text", non_empty_string()},
          {"key", Object{{"type", "string"}, {"enum", key_names()}}},
          {"value", string()},
          {"mouse_move", Object{{"type", "boolean"}, {"default", true}}},
          {"scroll", Object{{"type", "boolean"}, {"default", true}}},
          {"delta_x", wheel_delta("Native wheel delta: negative scrolls right and positive scrolls left.")},
          {"delta_y",
           wheel_delta("Native wheel delta: negative scrolls toward the page bottom and positive scrolls toward the "
                       "top.")},
          {"seconds", Object{{"type", "number"}, {"minimum", 0}, {"maximum", 60}}},
      },
      Array{"action"});
}

}  // namespace ilvo::mcp
