// Standard Base64 (RFC 4648 alphabet, padded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit::text {

std::string base64_encode(std::string_view bytes);
// The bytes of a padded Base64 text; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kit::text
