/*
 * Checks JSON objects for unexpected keys and reads string fields out of JSON values.
 */
#include "ilvo/models/json_fields.h"

#include <algorithm>
#include <vector>

namespace ilvo::models {

Result<void> reject_unsupported_fields(const kit::json::Object& object, std::span<const std::string_view> allowed,
                                       std::string_view subject) {
  std::vector<std::string_view> extra;
  for (const auto& [key, value] : object)
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) extra.push_back(key);
  if (extra.empty()) return {};
  // Sorting makes the message independent of the object's key order: b before a in the input still
  // gives "a, b".
  std::sort(extra.begin(), extra.end());
  std::string message(subject);
  message += " request contains unsupported field(s): ";
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (i) message += ", ";
    message += extra[i];
  }
  return std::unexpected(Error::message(std::move(message)));
}

std::optional<std::string> json_text_field(const kit::json::Value& value, std::string_view key) {
  const kit::json::Value* v = value.find(key);
  // A missing key, a null and a number all give the same nullopt, so callers can't tell them
  // apart.
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace ilvo::models
