// UTF-8 validity: strict (no overlong forms, no surrogates, nothing past
// U+10FFFF), with a fast path for ASCII.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::text {

bool is_valid_utf8(std::string_view bytes);
// The length of the longest valid prefix: where the first invalid sequence
// begins, or the size when all is valid.
std::size_t valid_utf8_length(std::string_view bytes);

// Command-line arguments as UTF-8 texts, in order. The first argument that
// is not valid UTF-8 fails the whole list with "arguments must be valid UTF-8".
std::expected<std::vector<std::string>, std::string> decode_utf8_arguments(std::span<const char* const> args);

}  // namespace kit::text
