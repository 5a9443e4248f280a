// The named input schemas: the empty arguments schema and the schemas of
// ilvo_capture, ilvo_navigate, ilvo_read and ilvo_take_screenshot. Property
// order follows the fields of each tool's argument record.
#include "ilvo/mcp/schemas.h"
#include "schema_shapes.h"

namespace ilvo::mcp {

using namespace shapes;

// Accepts an object with no members: none are declared, and additional ones are refused.
Value empty_arguments_schema() { return Object{{"type", "object"}, {"additionalProperties", false}}; }

// Only url is required. The nested action items follow page_action_schema, and members not listed
// here are refused by object().
Value capture_input_schema() {
  return object(
      Object{
          {"url", non_empty_string()},
          {"output_uri", output_uri()},
          {"timeout", timeout()},
          {"wait", wait()},
          {"actions", Object{{"type", "array"}, {"items", page_action_schema()}}},
          {"session_id", non_empty_string()},
          {"project_id", non_empty_string()},
          {"profile", profile()},
          {"proxy", non_empty_string()},
          {"retry", integer(0, 100)},
          {"retry_delay", Object{{"type", "number"}, {"minimum", 0}, {"maximum", 86400}}},
      },
      Array{"url"});
}

// The two alternatives are tried against the whole arguments object. {"navigation":"reload"} meets
// the second, and a lone url meets the first. {} and {"navigation":"url"} meet neither and are
// refused. A url together with "back" meets both, which anyOf allows.
Value navigate_input_schema() {
  // A url, or a navigation that needs none.
  Array any_of{requires_member("url"),
               Object{{"properties", Object{{"navigation", Object{{"enum", Array{"back", "forward", "reload"}}}}}},
                      {"required", Array{"navigation"}}}};
  // `required` stays empty because the alternatives carry the requirement; object() then leaves
  // that key out.
  return object(
      Object{
          {"url", non_empty_string()},
          {"navigation",
           Object{{"type", "string"}, {"enum", Array{"url", "back", "forward", "reload"}}, {"default", "url"}}},
          {"session_id", non_empty_string()},
          {"project_id", non_empty_string()},
          {"profile", non_empty_string()},
          {"proxy", non_empty_string()},
          {"mode", observation_mode()},
          {"timeout", timeout()},
          {"wait", wait()},
      },
      Array{}, std::move(any_of));
}

// No member is required, so {} is valid. The defaults only inform the client: JSON Schema
// validation does not fill them in, so the code that reads the arguments has to apply the same
// values.
Value read_input_schema() {
  return object(Object{
      {"url", non_empty_string()},
      {"session_id", non_empty_string()},
      {"project_id", non_empty_string()},
      {"profile", profile()},
      {"proxy", non_empty_string()},
      {"query", bounded_string(1024)},
      {"max_chars", Object{{"type", "integer"}, {"minimum", 512}, {"maximum", 32768}, {"default", 12000}}},
      {"max_sections", Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 24}}},
      {"timeout", timeout()},
      {"wait", wait()},
  });
}

// The formats match the MIME types that screenshot_image accepts. A format added here needs its
// type in inline_mime_types as well, or the finished screenshot is refused as unsupported. The
// schema does not tie quality to a format.
Value screenshot_input_schema() {
  return object(Object{
      {"page_id", non_empty_string()},
      {"session_id", non_empty_string()},
      {"project_id", non_empty_string()},
      {"output_uri", output_uri()},
      {"format", Object{{"type", "string"}, {"enum", Array{"png", "jpeg", "webp"}}, {"default", "png"}}},
      {"quality", integer(0, 100)},
      {"full_page", Object{{"type", "boolean"}, {"default", false}}},
      {"timeout", timeout()},
      {"wait", wait()},
  });
}

}  // namespace ilvo::mcp
