#include "kit/sys/environment.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace kit::sys {

std::optional<std::uint64_t> env_number(const char* name, std::uint64_t least, std::uint64_t most) {
  const char* text = std::getenv(name);
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  std::uint64_t n = 0;
  const char* end = text + std::strlen(text);
  if (auto [p, ec] = std::from_chars(text, end, n); ec != std::errc() || p != end) return std::nullopt;
  if (n < least || n > most) return std::nullopt;
  return n;
}

std::optional<std::chrono::milliseconds> env_millis(const char* name, std::chrono::milliseconds built_in) {
  if (built_in.count() < 1) return std::nullopt;
  const auto n = env_number(name, 1, static_cast<std::uint64_t>(built_in.count()));
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*n));
}

}  // namespace kit::sys
