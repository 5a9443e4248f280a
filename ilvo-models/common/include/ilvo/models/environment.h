// Settings the models program reads from its environment, and where it keeps
// its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ilvo/models/error.h"

namespace ilvo::models {

inline constexpr std::string_view application_support_name_variable = "ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME";
inline constexpr std::string_view max_browser_sessions_variable = "ILVO_MAX_BROWSER_SESSIONS";

// The name of the program's folder from the raw value of
// ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME: unset or empty gives "Ilvo";
// otherwise it must be UTF-8 made of ASCII letters, digits, '-' and '_'
// (Capture errors).
Result<std::string> application_support_directory_name(std::optional<std::string_view> raw);
// The same, reading the variable.
Result<std::string> application_support_directory_name();

// The program's data folder: the user's data folder (platform::application_support_folder)
// joined with the name; without one, the relative path tmp/<name>. Nothing
// is created.
Result<std::filesystem::path> application_support_directory();

// ILVO_MAX_BROWSER_SESSIONS: 32 when unset; otherwise an optional '+' and
// decimal digits giving 1 through 32, else Capture
// "ILVO_MAX_BROWSER_SESSIONS must be an integer from 1 through 32".
Result<std::uint32_t> max_browser_sessions(std::optional<std::string_view> raw);
Result<std::uint32_t> max_browser_sessions();

}  // namespace ilvo::models
