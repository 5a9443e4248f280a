// How long a provider asks us to wait before retrying, read from the forms
// providers use: a "retry-after" header, JSON members in milliseconds or
// seconds, or a sentence such as "try again in 7.2s". No reader caps the
// value; absent is not zero (zero means retry at once).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brask::provider {

struct Delay {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // < 1,000,000,000

  friend auto operator<=>(const Delay&, const Delay&) = default;
};

// A delay from a non-negative number of seconds, to the nearest nanosecond;
// none when it does not fit.
std::optional<Delay> delay_from_seconds(double seconds);

// A text that begins with a decimal number, then an optional unit: "ms",
// "m..." (minutes), anything else seconds.
std::optional<Delay> duration_at_start(std::string_view text);
// The delay after "try again in", else after "retry after".
std::optional<Delay> retry_delay_from_message(std::string_view text);
// The delay a 429 body asks for.
std::optional<Delay> retry_delay_from_provider_body(std::string_view text);

}  // namespace brask::provider
