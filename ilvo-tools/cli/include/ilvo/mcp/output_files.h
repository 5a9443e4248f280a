// Files the browser wrote (captures, screenshots) reach the MCP client as
// file:// URIs, never as bare paths: every `output_path` in a structured
// value becomes an `output_uri`, and each distinct file is offered once per
// result as a resource link.
#pragma once

#include <expected>
#include <set>
#include <string>

#include "kit/json/value.h"

namespace ilvo::mcp {

// Walks `structured` depth first (arrays element by element, objects member
// by member) and stops at the first fault. In every object that has an
// `output_path`, the member is removed (the object's last member moves into
// its place) and `output_uri` is set to the path's file URL (appended, or
// replaced where it stands). A URL not yet in `seen` adds a resource link
// to `links`: {"type":"resource_link","uri","name","description","mimeType"}.
// Faults are INVALID_OUTPUT_PATH error payloads: a path that is not a
// string, is relative, or has no file URL.
std::expected<void, kit::json::Value> link_output_files(kit::json::Value& structured, kit::json::Array& links,
                                                        std::set<std::string>& seen);

}  // namespace ilvo::mcp
