// The neutral conversation: messages that do not depend on the provider.
//
// Messages are immutable and shared. A conversation is a list of pointers,
// so copying it (every turn) copies no text or image data, and a rewrite
// replaces only the messages it changes: an unchanged message of a
// rewritten copy is the very same pointer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brask/harness/error.h"
#include "brask/harness/native/tools.h"
#include "kit/json/value.h"

namespace brask::harness {

inline constexpr std::string_view image_media_types[] = {"image/jpeg", "image/png",  "image/gif",    "image/webp",
                                                         "image/heic", "image/heif", "image/svg+xml"};
// Exact, case-sensitive.
bool is_image_media_type(std::string_view media_type);

struct ImageItem {
  // Only base64 data can be sent to a provider; the other forms are kept as
  // given and refused where an image must be sent.
  enum class Form : std::uint8_t { base64, url, bytes, unknown };
  Form form = Form::base64;
  std::string data;
  std::optional<std::string> media_type;
  bool operator==(const ImageItem&) const = default;
};
struct TextItem {
  std::string text;
  bool operator==(const TextItem&) const = default;
};
struct JsonItem {
  kit::json::Value value;
  bool operator==(const JsonItem&) const = default;
};
using ContentItem = std::variant<TextItem, JsonItem, ImageItem>;

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ImagePart {
  ImageItem image;
  bool operator==(const ImagePart&) const = default;
};
struct ToolCallPart {
  std::string call_id;
  std::optional<std::string> provider_call_id;
  std::string name;
  kit::json::Value arguments;
  bool operator==(const ToolCallPart&) const = default;
};
struct ToolResultPart {
  std::string call_id;
  std::optional<std::string> provider_call_id;
  std::string name;  // the tool's name; readers that rewrite results use it
  std::vector<ContentItem> content;
  bool operator==(const ToolResultPart&) const = default;
};
// User messages hold text, image and tool-result parts; assistant messages
// text and tool-call parts; a system message one text part.
using Part = std::variant<TextPart, ImagePart, ToolCallPart, ToolResultPart>;

enum class Role : std::uint8_t { user, assistant, system };

struct Message {
  Role role = Role::user;
  std::optional<std::string> id;  // an assistant message's ID, when it has one
  std::vector<Part> parts;
  bool operator==(const Message&) const = default;
};

using MessagePtr = std::shared_ptr<const Message>;
using Conversation = std::vector<MessagePtr>;

MessagePtr text_message(Role role, std::string text);

// A fresh local call ID for a call or result that came without one.
std::string new_local_call_id();

// The neutral form of one executed tool result: its output (text for a JSON
// string, the JSON value otherwise), then its images. Refuses an empty tool
// name and an image media type outside the seven.
std::expected<ToolResultPart, Error> neutral_result_part(const native::ToolCallResult& result);

}  // namespace brask::harness
