#include "ilvo/mcp/output_files.h"

#include <utility>

#include "ilvo/mcp/results.h"
#include "kit/text/utf8.h"
#include "kit/url/file_path.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

namespace {

// The last component of an absolute path, as a path library names it:
// trailing separators and "." components do not count; "/" has none.
std::string_view last_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view last = path.substr(slash + 1);
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    if (!last.empty() && last != ".") return last;
  }
  return {};
}

std::expected<void, Value> link_one(Object& object, Value path_value, kit::json::Array& links,
                                    std::set<std::string>& seen) {
  if (!path_value.is_string())
    return std::unexpected(error_payload("INVALID_OUTPUT_PATH", "Ilvo output_path must be a string"));
  const std::string& path = path_value.as_string();
  if (!path.starts_with('/'))
    return std::unexpected(error_payload("INVALID_OUTPUT_PATH", "Ilvo returned a relative output path: " + path));
  auto url = kit::url::file_url_from_path(path);
  if (!url)
    return std::unexpected(
        error_payload("INVALID_OUTPUT_PATH", "Could not convert Ilvo output path to a file URI: " + path));
  object.insert_or_assign("output_uri", Value(*url));
  if (!seen.insert(*url).second) return {};

  const std::string_view file_name = last_component(path);
  const Value* mime = object.find("mime_type");
  const std::string mime_type = mime && mime->is_string() ? mime->as_string() : "text/html";
  Object link;
  link.reserve(5);
  link.insert_or_assign("type", Value("resource_link"));
  link.insert_or_assign("uri", Value(std::move(*url)));
  link.insert_or_assign("name",
                        Value(!file_name.empty() && kit::text::is_valid_utf8(file_name) ? file_name : "capture"));
  link.insert_or_assign("description", Value(mime_type.starts_with("image/") ? "Page screenshot captured by Ilvo"
                                                                             : "Rendered HTML captured by Ilvo"));
  link.insert_or_assign("mimeType", Value(mime_type));
  links.emplace_back(std::move(link));
  return {};
}

}  // namespace

std::expected<void, Value> link_output_files(Value& structured, kit::json::Array& links, std::set<std::string>& seen) {
  if (auto* array = structured.if_array()) {
    for (auto& element : *array)
      if (auto ok = link_output_files(element, links, seen); !ok) return ok;
    return {};
  }
  auto* object = structured.if_object();
  if (!object) return {};
  if (Value* found = object->find("output_path")) {
    Value path = std::move(*found);
    object->erase("output_path");  // the last member takes its place
    if (auto ok = link_one(*object, std::move(path), links, seen); !ok) return ok;
  }
  for (auto& member : *object)
    if (auto ok = link_output_files(member.second, links, seen); !ok) return ok;
  return {};
}

}  // namespace ilvo::mcp
