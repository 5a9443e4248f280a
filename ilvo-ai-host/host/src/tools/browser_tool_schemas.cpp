// The parameter schemas of the browser tools. Built afresh at each call from
// the tool value; objects keep insertion order, and taking a property out
// moves the last one into its place (Object::erase), which is the order a
// pinned schema shows.
#include <initializer_list>
#include <string_view>

#include "ilvo/host/browser_tools.h"
#include "ilvo/host/completion.h"
#include "tool_texts.h"

namespace ilvo::host {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

namespace {

// Gives a two-item type list: nullable("number") is ["number", "null"], so a caller may write null
// instead of leaving the property out.
Value nullable(std::string_view type) { return Array{Value(type), Value("null")}; }

Value strings(std::initializer_list<std::string_view> names) {
  Array out;
  for (auto n : names) out.emplace_back(n);
  return out;
}

// An "enum" of names closed by the JSON null, for an optional string.
Value strings_or_null(std::initializer_list<std::string_view> names) {
  Value out = strings(names);
  // An enum limits values independently of "type", so without this null a property typed as
  // nullable would still refuse null.
  out.as_array().emplace_back(nullptr);
  return out;
}

// Lists all four modes; limit_modes_without_images narrows the list afterwards. The default,
// "auto", is in both lists and so stays valid.
Value observation_mode_property() {
  return Object{{"type", "string"}, {"enum", strings({"auto", "semantic", "hybrid", "visual"})}, {"default", "auto"}};
}

// Zero is excluded and 60 is included, so 0 fails while 0.5 and 60 pass.
Value timeout_property(std::string_view description) {
  return Object{{"type", nullable("number")}, {"exclusiveMinimum", 0}, {"maximum", 60}, {"description", description}};
}

// Sets no upper bound. The current page tool needs one and writes its own property.
Value wait_property() { return Object{{"type", nullable("number")}, {"minimum", 0}}; }

// Shared by the two tools that can press a key, so both accept the same names.
Value key_enum() {
  return strings_or_null({"Enter", "Tab", "Escape", "Backspace", "Delete", "ArrowUp", "ArrowDown", "ArrowLeft",
                          "ArrowRight", "Home", "End", "PageUp", "PageDown", "Space"});
}

// Without a required list the keyword is left out and every property is optional. Closing the
// object with additionalProperties false makes a property name that is not listed invalid.
Value object_schema(Object properties, std::optional<Value> required = std::nullopt) {
  Object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // The names appended here are new to the object, which holds just "type" and "properties" so
  // far.
  if (required) schema.push_back_unchecked("required", std::move(*required));
  schema.push_back_unchecked("additionalProperties", false);
  return schema;
}

// Takes the named properties out, in order, when the tool is pinned.
Value unpinned_only(Value schema, bool pinned, std::initializer_list<std::string_view> keys) {
  if (!pinned) return schema;
  // Since the schema is closed, a property taken out is not just hidden: writing it makes the
  // arguments invalid under the schema. The order of the keys matters, as each removal moves the
  // then-last property.
  if (auto* properties = schema.as_object().find("properties"); properties && properties->is_object())
    for (auto key : keys) properties->as_object().erase(key);
  return schema;
}

}  // namespace

// Any support value other than supported counts as no images, so an uncertain one also loses
// "hybrid" and "visual".
Value limit_modes_without_images(Value schema, CapabilitySupport image_tool_results) {
  if (image_tool_results == CapabilitySupport::supported) return schema;
  if (auto* o = schema.if_object())
    if (auto* properties = o->find("properties"); properties && properties->is_object()) {
      // The lookup makes a "mode" property when there is none, so this function must be applied
      // just to tools that really take a mode.
      Value& mode = properties->as_object()["mode"];
      if (!mode.is_object()) mode = Object{};
      // Replaces the list in place, leaving the type and default of an existing mode property as
      // they were.
      mode.as_object()["enum"] = strings({"auto", "semantic"});
    }
  return schema;
}

Value IlvoNavigateTool::parameters() const {
  // Nothing is required: the schema leaves url and navigation both optional and does not state how
  // they combine.
  Value schema = object_schema(Object{
      {"url", Object{{"type", nullable("string")}, {"minLength", 1}, {"description", texts::navigate_url}}},
      {"navigation", Object{{"type", nullable("string")},
                            {"enum", strings_or_null({"url", "back", "forward", "reload"})},
                            {"description", texts::navigate_navigation}}},
      {"session_id", Object{{"type", nullable("string")}, {"minLength", 1}}},
      {"profile", Object{{"type", nullable("string")}, {"minLength", 1}}},
      {"proxy", Object{{"type", nullable("string")}, {"minLength", 1}}},
      {"mode", observation_mode_property()},
      {"timeout", timeout_property(texts::seconds_at_most_60)},
      {"wait", wait_property()},
  });
  // When pinned, wait moves into the place of session_id, timeout into that of profile and mode
  // into that of proxy. The order becomes url, navigation, wait, timeout, mode.
  schema = unpinned_only(std::move(schema), pinned_.has_value(), {"session_id", "profile", "proxy"});
  return limit_modes_without_images(std::move(schema), profile_.image_tool_results);
}

Value IlvoObserveTool::parameters() const {
  Value schema = object_schema(Object{
      {"session_id", Object{{"type", nullable("string")}}},
      {"mode", observation_mode_property()},
      {"timeout", timeout_property(texts::seconds_at_most_60)},
      {"wait", wait_property()},
  });
  // Pinned, the order becomes wait, mode, timeout.
  schema = unpinned_only(std::move(schema), pinned_.has_value(), {"session_id"});
  return limit_modes_without_images(std::move(schema), profile_.image_tool_results);
}

// Offers none of the page content options that the call refuses, such as query or max_chars. Its
// wait has a maximum of 60, unlike wait_property.
Value IlvoCurrentPageTool::parameters() const {
  Value schema = object_schema(Object{
      {"session_id", Object{{"type", nullable("string")}}},
      {"timeout", timeout_property(texts::seconds_at_most_60)},
      {"wait", Object{{"type", nullable("number")}, {"minimum", 0}, {"maximum", 60}}},
  });
  // There is no mode here, so the image limit is not applied; it would add a mode property.
  return unpinned_only(std::move(schema), pinned_.has_value(), {"session_id"});
}

// No property is required, yet evidence_ids cannot be null or empty: when given, it holds 1 to 32
// non-empty strings. There is no session property to take out, so the pin does not change this
// schema.
Value IlvoRecallTool::parameters() const {
  return object_schema(Object{
      {"evidence_ids", Object{{"type", "array"},
                              {"items", Object{{"type", "string"}, {"minLength", 1}}},
                              {"minItems", 1},
                              {"maxItems", 32},
                              {"description", texts::recall_evidence_ids}}},
      {"query",
       Object{
           {"type", nullable("string")}, {"minLength", 1}, {"maxLength", 1024}, {"description", texts::recall_query}}},
      {"fields", Object{{"type", nullable("array")},
                        {"minItems", 1},
                        {"maxItems", 8},
                        {"items", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}},
                        {"description", texts::recall_fields}}},
  });
}

// Just observation_id is required. The other two may be left out but not written as null, because
// their types are not nullable.
Value IlvoRecallVisualTool::parameters() const {
  return object_schema(
      Object{
          {"observation_id",
           Object{{"type", "string"}, {"minLength", 1}, {"description", texts::recall_visual_observation_id}}},
          {"element_ref",
           Object{{"type", "string"}, {"minLength", 1}, {"description", texts::recall_visual_element_ref}}},
          {"padding_css", Object{{"type", "number"},
                                 {"minimum", 0},
                                 {"maximum", 128},
                                 {"description", texts::recall_visual_padding_css}}},
      },
      strings({"observation_id"}));
}

Value IlvoActionTool::parameters() const {
  // Describes one chat-style action. It offers direction and distance, which parse_action_item
  // turns into native deltas, and the range 1 to 10000 is the one scroll_distance enforces. As
  // delta_x and delta_y are not listed, the closed schema rules them out, in line with the parser.
  // That direction and distance belong to a scroll alone is checked by the parser, not here.
  Value item = object_schema(
      Object{
          {"ref", Object{{"type", nullable("string")}, {"pattern", "^e[0-9]+$"}}},
          {"action",
           Object{{"type", "string"},
                  {"enum", strings({"click", "type", "clear", "press", "select", "hover", "scroll", "wait"})}}},
          {"text", Object{{"type", nullable("string")}, {"minLength", 1}}},
          {"key", Object{{"type", nullable("string")}, {"enum", key_enum()}}},
          {"value", Object{{"type", nullable("string")}}},
          {"mouse_move", Object{{"type", nullable("boolean")}}},
          {"scroll", Object{{"type", nullable("boolean")}, {"description", texts::action_item_scroll}}},
          {"direction", Object{{"type", nullable("string")},
                               {"enum", strings_or_null({"down", "up", "left", "right"})},
                               {"description", texts::action_item_direction}}},
          {"distance", Object{{"type", nullable("integer")},
                              {"minimum", 1},
                              {"maximum", 10000},
                              {"description", texts::action_item_distance}}},
          {"seconds", Object{{"type", nullable("number")}, {"minimum", 0}, {"maximum", 60}}},
      },
      strings({"action"}));
  // The item schema is moved into "items", so it must be complete before this point. A call
  // carries 1 to 32 actions.
  Value schema = object_schema(
      Object{
          {"observation_id", Object{{"type", "string"}, {"minLength", 1}}},
          {"actions", Object{{"type", "array"}, {"minItems", 1}, {"maxItems", 32}, {"items", std::move(item)}}},
          {"mode", observation_mode_property()},
          {"timeout", timeout_property(texts::action_timeout)},
          {"wait", wait_property()},
      },
      strings({"observation_id", "actions"}));
  // Appended after the object is built, so finish_when comes last among the properties and stays
  // optional. The name must not occur in the list above.
  schema.as_object()["properties"].as_object().push_back_unchecked("finish_when", finish_condition_schema());
  // Changes the mode list in place, so the property order is unaffected. There is no session_id to
  // take out for a pinned tool.
  return limit_modes_without_images(std::move(schema), profile_.image_tool_results);
}

Value IlvoWaitAndActTool::parameters() const {
  // The limits of 1024 and 128 are repeated in validate_wait_and_act_args and must change together
  // with it. That check also trims, so a query of blanks meets minLength 1 here but is refused
  // there.
  Value wait_for = object_schema(
      Object{
          {"query",
           Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 1024}, {"description", texts::wait_for_query}}},
          {"role", Object{{"type", nullable("string")},
                          {"minLength", 1},
                          {"maxLength", 128},
                          {"description", texts::wait_for_role}}},
      },
      strings({"query"}));
  // Leaves out "scroll" and "wait", which wait_and_act_observation_action refuses. The schema does
  // not say which of text, key and value go with an action; that function decides it, and for
  // example accepts a select just with a value.
  Value action = object_schema(
      Object{
          {"name",
           Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 512}, {"description", texts::wait_action_name}}},
          {"role", Object{{"type", nullable("string")},
                          {"minLength", 1},
                          {"maxLength", 128},
                          {"description", texts::wait_action_role}}},
          {"action",
           Object{{"type", "string"}, {"enum", strings({"click", "type", "clear", "press", "select", "hover"})}}},
          {"text", Object{{"type", nullable("string")}, {"minLength", 1}, {"maxLength", 65536}}},
          {"key", Object{{"type", nullable("string")}, {"enum", key_enum()}}},
          {"value", Object{{"type", nullable("string")}, {"maxLength", 65536}}},
          {"mouse_move", Object{{"type", nullable("boolean")}}},
          {"scroll", Object{{"type", nullable("boolean")}}},
      },
      strings({"name", "action"}));
  // The defaults 30 and 0.5 are the values validate_wait_and_act_args assumes for absent fields,
  // and its bounds are the same, so a change to one needs the other.
  Value schema = object_schema(
      Object{
          {"session_id", Object{{"type", nullable("string")}}},
          {"wait_for", std::move(wait_for)},
          {"action", std::move(action)},
          {"mode", observation_mode_property()},
          {"timeout", Object{{"type", nullable("number")}, {"exclusiveMinimum", 0}, {"maximum", 60}, {"default", 30}}},
          {"poll_interval", Object{{"type", nullable("number")}, {"minimum", 0.1}, {"maximum", 2}, {"default", 0.5}}},
          {"wait", wait_property()},
      },
      strings({"wait_for", "action"}));
  // Pinned, wait takes the first place and the other properties keep their order.
  schema = unpinned_only(std::move(schema), pinned_.has_value(), {"session_id"});
  return limit_modes_without_images(std::move(schema), profile_.image_tool_results);
}

Value IlvoReadTool::parameters() const {
  // Both profile and session_id are offered although they cannot be combined;
  // validate_profile_selection refuses the pair at the call. The profile also needs a url there.
  Value schema = object_schema(Object{
      {"url", Object{{"type", nullable("string")}, {"minLength", 1}, {"description", texts::read_url}}},
      {"profile", Object{{"type", nullable("string")}, {"minLength", 1}, {"description", texts::new_session_profile}}},
      {"session_id", Object{{"type", nullable("string")}, {"minLength", 1}}},
      {"query",
       Object{{"type", nullable("string")}, {"minLength", 1}, {"maxLength", 1024}, {"description", texts::read_query}}},
      {"timeout", timeout_property(texts::seconds_at_most_60)},
      {"wait", wait_property()},
  });
  // Pinned, wait replaces session_id and then timeout replaces profile, giving url, timeout, wait,
  // query.
  return unpinned_only(std::move(schema), pinned_.has_value(), {"session_id", "profile"});
}

// The schema is the same with or without a pinned session, since a search names an observation.
// Both query and role may be left out or null.
Value IlvoFindTool::parameters() const {
  return object_schema(
      Object{
          {"observation_id", Object{{"type", "string"}, {"minLength", 1}}},
          {"query", Object{{"type", nullable("string")},
                           {"minLength", 1},
                           {"maxLength", 1024},
                           {"description", texts::find_query}}},
          {"role",
           Object{
               {"type", nullable("string")}, {"minLength", 1}, {"maxLength", 128}, {"description", texts::find_role}}},
          {"limit", Object{{"type", nullable("integer")}, {"minimum", 1}, {"maximum", 20}, {"default", 10}}},
      },
      strings({"observation_id"}));
}

Value IlvoCaptureTool::parameters() const {
  // The url is required and not nullable, which is why the call can treat it as present in its
  // profile check. The query limit is 512 characters here, not the 1024 of read and find.
  Value schema = object_schema(
      Object{
          {"url", Object{{"type", "string"}, {"description", texts::capture_url}}},
          {"profile",
           Object{{"type", nullable("string")}, {"minLength", 1}, {"description", texts::new_session_profile}}},
          {"session_id", Object{{"type", nullable("string")}}},
          {"proxy", Object{{"type", nullable("string")}}},
          {"timeout", timeout_property(texts::seconds_at_most_60)},
          {"wait", wait_property()},
          {"max_chars", Object{{"type", nullable("integer")},
                               {"minimum", 512},
                               {"maximum", 32768},
                               {"default", 12000},
                               {"description", texts::capture_max_chars}}},
          {"html_mode", Object{{"type", "string"}, {"enum", strings({"compact", "raw"})}, {"default", "compact"}}},
          {"query", Object{{"type", nullable("string")},
                           {"minLength", 1},
                           {"maxLength", 512},
                           {"description", texts::capture_query}}},
      },
      strings({"url"}));
  // Pinned, query, html_mode and max_chars move into the places of session_id, profile and proxy.
  // The order becomes url, html_mode, query, max_chars, timeout, wait.
  return unpinned_only(std::move(schema), pinned_.has_value(), {"session_id", "profile", "proxy"});
}

Value BeginTaskTool::parameters() const {
  // Just the task is required. There is no timeout or wait, which is why the call makes no seconds
  // check.
  Value schema = object_schema(
      Object{
          {"session_id", Object{{"type", nullable("string")}}},
          {"profile",
           Object{{"type", nullable("string")}, {"minLength", 1}, {"description", texts::begin_task_profile}}},
          {"task", Object{{"type", "string"},
                          {"enum", strings({"read", "interact", "visual", "source", "diagnostics", "notifications"})}}},
          {"url", Object{{"type", nullable("string")}, {"description", texts::begin_task_url}}},
          {"query", Object{{"type", nullable("string")}, {"description", texts::begin_task_query}}},
      },
      strings({"task"}));
  // Pinned, query takes the place of session_id and url that of profile, giving query, url, task.
  return unpinned_only(std::move(schema), pinned_.has_value(), {"session_id", "profile"});
}

namespace delegate {

Value BrowserTool::parameters() const {
  // One field and text pair; both parts are required and non-empty, so a pair cannot be used to
  // clear a field.
  Value text_value = object_schema(
      Object{
          {"field", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 240}}},
          {"text", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 2048}}},
      },
      strings({"field", "text"}));
  // Just the goal is required, and text_values may be an empty list, as it has a maximum of 16 but
  // no minimum.
  Value schema = object_schema(
      Object{
          {"goal", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}}},
          {"profile", Object{{"type", nullable("string")}, {"description", texts::delegate_profile}}},
          {"text_values", Object{{"type", "array"}, {"maxItems", 16}, {"items", std::move(text_value)}}},
      },
      strings({"goal"}));
  // Added last and left optional, as in the action tool.
  schema.as_object()["properties"].as_object().push_back_unchecked("finish_when", finish_condition_schema());
  // There is no mode or session_id to adjust, so the schema is the same whatever the pin; the
  // pinned session reaches the operation through DelegateInputs.
  return schema;
}

}  // namespace delegate

}  // namespace ilvo::host
