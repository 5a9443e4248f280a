// Small checks and accessors over JSON objects received by the program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ilvo/models/error.h"
#include "kit/json/value.h"

namespace ilvo::models {

// Fails with Capture "<subject> request contains unsupported field(s): a, b"
// when the object holds keys outside `allowed` (compared byte for byte; the
// extra keys sorted by their bytes). The object is not changed.
Result<void> reject_unsupported_fields(const kit::json::Object& object, std::span<const std::string_view> allowed,
                                       std::string_view subject);

// A copy of the string under `key` when `value` is an object holding a JSON
// string there; nullopt otherwise.
std::optional<std::string> json_text_field(const kit::json::Value& value, std::string_view key);

}  // namespace ilvo::models
