// A whole file read into memory, failing with the system's reason: a
// directory or another file that cannot be read whole reports why (a
// directory opened as a stream would otherwise read as empty).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kit::sys {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace kit::sys
