// Wall-clock helpers and fresh name tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ilvo::models {

// Whole seconds since 1970-01-01T00:00:00Z; 0 for a time before it.
std::uint64_t unix_time_seconds(std::chrono::system_clock::time_point t);

// "ilvo" followed by the process id, the wall-clock time in nanoseconds since
// the epoch (0 before it) and a process-wide call counter, each in lower-case
// hexadecimal. Two calls never return the same token within a process.
std::string unique_name_suffix();

// The token for given parts; unique_name_suffix fills them in.
std::string unique_name_token(std::uint64_t pid, std::uint64_t nanoseconds, std::uint64_t counter);

}  // namespace ilvo::models
