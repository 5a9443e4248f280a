// Standard Base64 (RFC 4648 alphabet, padded).
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

std::string base64_encode(std::string_view bytes);

}  // namespace kit::text
