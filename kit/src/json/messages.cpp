/*
 * Builds the texts of decoding errors as plain strings; the functions share no state and put no
 * position in the text. The two messages for unknown names give an empty list a sentence of its
 * own and hand other lists to expected_names, which words them by their length.
 */
#include <fmt/format.h>

#include "kit/json/codec.h"

namespace kit::json {

// Needs at least one name: with none it would end in a bare `one of `, so the callers here test
// for an empty list first. Three names give one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
  case 1: return fmt::format("`{}`", names[0]);
  case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
  default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(names));
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}

std::string missing_field_message(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field_message(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

}  // namespace kit::json
