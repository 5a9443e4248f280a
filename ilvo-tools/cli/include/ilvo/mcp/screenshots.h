// Screenshots returned inline: the file the browser wrote is checked against
// the metadata of its reply and sent as an MCP image item
// {"type":"image","data":BASE64,"mimeType"}.
//
// The file is opened and examined before any byte is read: it must be a
// regular file whose size equals the reply's `bytesize`, so a reply that
// names a device, a pipe or a file far larger than announced cannot make us
// block or read it whole.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

// The image item for data.screenshot of a browser reply, or an error
// payload: INVALID_SCREENSHOT_RESULT for metadata that is missing or does
// not fit the file, SCREENSHOT_READ_ERROR when the file cannot be read.
std::expected<kit::json::Value, kit::json::Value> screenshot_image(const kit::json::Value& answer);

// The image item for data.observation.screenshot; nothing when any of the
// three is missing.
std::expected<std::optional<kit::json::Value>, kit::json::Value> observation_screenshot_image(
    const kit::json::Value& answer);

}  // namespace ilvo::mcp
