#include "ilvo/models/identifiers.h"

#include <charconv>

#include "kit/text/unicode.h"

namespace ilvo::models {
namespace {

// A prefix in any ASCII case, then a signed decimal i64 and nothing else;
// only numbers above zero count.
std::optional<std::int64_t> parse_prefixed_number(std::string_view text, std::string_view prefix) {
  const std::string_view t = kit::text::trim(text);
  if (t.size() <= prefix.size() || !kit::text::ascii_iequal(t.substr(0, prefix.size()), prefix)) return std::nullopt;
  std::string_view rest = t.substr(prefix.size());
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed as magnitude so that i64's minimum still reads (and is refused
  // below as not positive) rather than counting as an overflow.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  if (negative || magnitude == 0 || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::int64_t> parse_group_number(std::string_view text) { return parse_prefixed_number(text, "group"); }

std::optional<std::int64_t> parse_session_number(std::string_view text) {
  return parse_prefixed_number(text, "session");
}

Result<std::string> normalize_group_id(std::string_view text) {
  if (auto n = parse_group_number(text)) return "Group" + std::to_string(*n);
  return std::unexpected(Error::usage("group_id must use the Group<number> format"));
}

Result<std::string> normalize_session_id(std::string_view text) {
  if (auto n = parse_session_number(text)) return "Session" + std::to_string(*n);
  return std::unexpected(Error::usage("session_id must use the Session<number> format"));
}

}  // namespace ilvo::models
