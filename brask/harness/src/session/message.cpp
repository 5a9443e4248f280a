/*
 * Builds the pieces of the neutral conversation: whole text messages, locally made call IDs, and
 * tool-result parts converted from the model form. The conversion checks the tool name and every
 * image type before it builds a part, so a refused result gives an error and nothing half filled.
 */
#include "brask/harness/message.h"

#include <algorithm>

#include "kit/uuid/uuid.h"

namespace brask::harness {

bool is_image_media_type(std::string_view media_type) {
  return std::ranges::find(image_media_types, media_type) != std::end(image_media_types);
}

MessagePtr text_message(Role role, std::string text) {
  return std::make_shared<const Message>(Message{.role = role, .parts = {TextPart{std::move(text)}}});
}

std::string new_local_call_id() { return "brask-" + kit::uuid::new_v4().to_string(); }

std::expected<ToolResultPart, Error> neutral_result_part(const native::ToolCallResult& result) {
  if (result.name.empty()) return std::unexpected(Error::of(Error::Kind::empty_tool_name));
  for (const auto& image : result.images)
    if (!is_image_media_type(image.media_type)) return std::unexpected(Error::of(Error::Kind::unsupported_media_type));
  ToolResultPart part{.call_id = result.call_id.empty() ? new_local_call_id() : result.call_id,
                      .provider_call_id = std::nullopt,
                      .name = result.name,
                      .content = {}};
  part.content.reserve(1 + result.images.size());
  // A string output is stored as plain text, so "ok" stays ok without JSON quotes; a value of
  // another type keeps its structure as a JSON item.
  if (const auto* s = result.output.if_string())
    part.content.emplace_back(TextItem{*s});
  else
    part.content.emplace_back(JsonItem{result.output});
  for (const auto& image : result.images)
    part.content.emplace_back(
        ImageItem{.form = ImageItem::Form::base64, .data = image.data, .media_type = image.media_type});
  return part;
}

}  // namespace brask::harness
