/*
 * Turns clock readings into whole Unix seconds and into name tokens built from the process id, the
 * time and a shared counter.
 */
#include "ilvo/models/clock.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace ilvo::models {
namespace {

std::atomic<std::uint64_t> name_counter{0};

}  // namespace

std::uint64_t unix_time_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Times before 1970 give 0, since a negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string unique_name_token(std::uint64_t pid, std::uint64_t nanoseconds, std::uint64_t counter) {
  return fmt::format("ilvo{:x}{:x}{:x}", pid, nanoseconds, counter);
}

std::string unique_name_suffix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Relaxed order is enough: the add is atomic, so threads get different values, and no other data
  // is published through the counter.
  const std::uint64_t counter = name_counter.fetch_add(1, std::memory_order_relaxed);
  return unique_name_token(static_cast<std::uint64_t>(::getpid()), ns < 0 ? 0 : static_cast<std::uint64_t>(ns),
                           counter);
}

}  // namespace ilvo::models
