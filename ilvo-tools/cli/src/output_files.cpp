#include "ilvo/mcp/output_files.h"

#include <algorithm>
#include <filesystem>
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

bool has_dot_segment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return true;
    start = slash + 1;
  }
  return false;
}

std::expected<void, Value> link_one(Object& object, Value path_value, kit::json::Array& links,
                                    std::set<std::string>& seen) {
  if (!path_value.is_string())
    return std::unexpected(error_payload("INVALID_OUTPUT_PATH", "Ilvo output_path must be a string"));
  const std::string& reported = path_value.as_string();
  if (!reported.starts_with('/'))
    return std::unexpected(error_payload("INVALID_OUTPUT_PATH", "Ilvo returned a relative output path: " + reported));
  // The system would read a path with a NUL as cut there.
  if (reported.find('\0') != std::string::npos)
    return std::unexpected(error_payload("INVALID_OUTPUT_PATH", "Ilvo returned an output path holding a NUL byte"));
  // The browser may name a file it has just written through "." or ".."
  // segments, which a file URL cannot carry faithfully: link the file itself.
  // Only a path that names nothing keeps its own form (and ".." its refusal).
  std::string path = reported;
  if (has_dot_segment(path)) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (!ec) path = real.string();
  }
  auto url = kit::url::file_url_from_path(path);
  if (!url)
    return std::unexpected(
        error_payload("INVALID_OUTPUT_PATH", "Could not convert Ilvo output path to a file URI: " + reported));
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
