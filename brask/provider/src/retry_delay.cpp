/*
 * Turns retry hints from a provider into a `Delay` of whole seconds plus nanoseconds. A body is
 * tried as JSON first, by a fixed table of member names and then by its message texts, and after
 * that as plain text. Numbers and texts alike end in `delay_from_seconds`, which does the range
 * check and the rounding. An absent result means no usable hint, and the search then moves on to
 * the next source.
 */
#include "brask/provider/retry_delay.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "kit/json/reader.h"
#include "kit/json/value.h"
#include "kit/text/unicode.h"

namespace brask::provider {

namespace {

// The number must fill the whole text: "1.2.3" stops at the second dot and is refused, and so is a
// value outside the range of double.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<Delay> from_text_after(std::string_view lowered, std::string_view phrase) {
  // Only the first occurrence of the phrase is looked at; if no number follows it, a later
  // occurrence is not tried.
  const auto at = lowered.find(phrase);
  if (at == std::string_view::npos) return std::nullopt;
  return duration_at_start(kit::text::trim_start(lowered.substr(at + phrase.size())));
}

// A JSON member as a delay: numbers in `unit_seconds`, texts by the row's rule.
std::optional<Delay> member_delay(const kit::json::Value& value, bool milliseconds) {
  if (const auto* n = value.if_number()) {
    const double v = n->as_double();
    // Written as a negation so that NaN is refused along with negative numbers.
    if (!(v >= 0)) return std::nullopt;
    return delay_from_seconds(milliseconds ? v / 1000.0 : v);
  }
  if (const auto* s = value.if_string()) {
    if (milliseconds) {
      // Standard float syntax first (sign, exponent), then a number with a unit.
      std::string_view text = *s;
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      // This must come before `duration_at_start`, which would read "1.5e3" as 1.5. A text with a
      // unit such as "2s" fails here and is then read as 2 seconds, not milliseconds.
      if (const auto v = parse_double(text); v && *v >= 0 && std::isfinite(*v)) return delay_from_seconds(*v / 1000.0);
    }
    return duration_at_start(*s);
  }
  return std::nullopt;
}

const kit::json::Value* at_pointer(const kit::json::Value& root, std::string_view first, std::string_view second) {
  const auto* v = root.find(first);
  if (v && !second.empty()) v = v->find(second);
  return v;
}

}  // namespace

std::optional<Delay> delay_from_seconds(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) return std::nullopt;
  // 2^64 seconds no longer fit the whole-second count.
  if (seconds >= 18446744073709551616.0) return std::nullopt;
  double whole = std::floor(seconds);
  // Rounding can reach a full second: 1.9999999999 gives whole 1 and 1,000,000,000 nanoseconds,
  // which the carry below turns into 2 s and 0 ns.
  auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos >= 1'000'000'000) {
    if (secs == UINT64_MAX) return std::nullopt;
    ++secs;
    nanos -= 1'000'000'000;
  }
  return Delay{secs, static_cast<std::uint32_t>(nanos)};
}

std::optional<Delay> duration_at_start(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (text[n] == '.' || (text[n] >= '0' && text[n] <= '9'))) ++n;
  if (n == 0) return std::nullopt;
  const auto number = parse_double(text.substr(0, n));
  if (!number) return std::nullopt;
  // Two characters are enough to tell "ms" from "m", and "ms" must be tested first. Other units
  // count as seconds, so "2h" is 2 s, and "1m30s" stops after its first part at 60 s.
  const std::string unit = kit::text::to_ascii_lower(kit::text::trim_start(text.substr(n)).substr(0, 2));
  double seconds = *number;
  if (unit.starts_with("ms"))
    seconds /= 1000.0;
  else if (unit.starts_with("m"))
    seconds *= 60.0;
  return delay_from_seconds(seconds);
}

std::optional<Delay> retry_delay_from_message(std::string_view text) {
  const std::string lowered = kit::text::to_ascii_lower(text);
  if (auto d = from_text_after(lowered, "try again in")) return d;
  return from_text_after(lowered, "retry after");
}

std::optional<Delay> retry_delay_from_provider_body(std::string_view text) {
  kit::json::Value body;
  kit::json::Error error;
  if (kit::json::parse(text, body, error)) {
    struct Row {
      std::string_view first, second;
      bool milliseconds;
    };
    static constexpr Row rows[] = {
        {"retry_after_ms", "", true},       {"error", "retry_after_ms", true},
        {"retry-after-ms", "", true},       {"error", "retry-after-ms", true},
        {"retry_after", "", false},         {"error", "retry_after", false},
        {"retry_after_seconds", "", false}, {"error", "retry_after_seconds", false},
        {"retry-after", "", false},         {"error", "retry-after", false},
    };
    // Row order is priority: millisecond names before second names, top level before "error". An
    // unusable value does not end the search, so a top-level -1 gives way to a nested 3.
    for (const auto& row : rows)
      if (const auto* v = at_pointer(body, row.first, row.second))
        if (auto d = member_delay(*v, row.milliseconds)) return d;
    for (const auto* v : {at_pointer(body, "error", "message"), at_pointer(body, "message", "")})
      if (v && v->is_string())
        if (auto d = retry_delay_from_message(v->as_string())) return d;
  }
  return retry_delay_from_message(text);
}

}  // namespace brask::provider
