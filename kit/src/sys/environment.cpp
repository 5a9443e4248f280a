/*
 * Reads unsigned decimal settings from the environment and refuses those outside a given range. A
 * missing, malformed or out-of-range value gives the same nullopt.
 */
#include "kit/sys/environment.h"

#include <charconv>
#include <cstdlib>

namespace kit::sys {

std::optional<std::uint64_t> number_setting(std::string_view text, std::uint64_t least, std::uint64_t most) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  // An overflow sets ec, and leftover text such as the "ms" in "12ms" leaves p short of end.
  if (auto [p, ec] = std::from_chars(text.data(), end, n); ec != std::errc() || p != end) return std::nullopt;
  if (n < least || n > most) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> env_number(const char* name, std::uint64_t least, std::uint64_t most) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  return number_setting(text, least, most);
}

std::optional<std::chrono::milliseconds> env_millis(const char* name, std::chrono::milliseconds built_in) {
  // A negative count would wrap to a huge upper limit in the cast below.
  if (built_in.count() < 1) return std::nullopt;
  const auto n = env_number(name, 1, static_cast<std::uint64_t>(built_in.count()));
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*n));
}

}  // namespace kit::sys
