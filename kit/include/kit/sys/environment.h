// Numbers from environment variables, for the settings tests and benchmarks
// may change. Only plain decimal digits within the given range count;
// anything else (unset, empty, a sign or blank, other characters, a value out
// of range or too large to read) is nothing, so the caller keeps its
// built-in value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit::sys {

// `text` as a whole number from `least` up to `most`, by the rule above:
// for settings read from elsewhere than the process environment.
std::optional<std::uint64_t> number_setting(std::string_view text, std::uint64_t least, std::uint64_t most);

// A whole number from `least` up to `most`.
std::optional<std::uint64_t> env_number(const char* name, std::uint64_t least, std::uint64_t most);

// A limit that can only shorten the built-in one: a whole number of
// milliseconds from 1 up to `built_in` (a longer one, or one that would
// overflow on the way to a deadline, is nothing).
std::optional<std::chrono::milliseconds> env_millis(const char* name, std::chrono::milliseconds built_in);

}  // namespace kit::sys
