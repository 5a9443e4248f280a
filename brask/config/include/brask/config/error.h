// The one error of brask::config: a fixed English message and, where there
// is one, the underlying error's text as its cause. Errors of other layers
// that are passed on "as they are" (state database, SQLite) become errors
// whose message is that layer's text and which carry no cause.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kit/text/cause.h"

namespace brask::config {

struct ConfigError {
  enum class Kind : std::uint8_t {
    invalid,         // an argument or stored value breaks a rule
    keychain,        // the secret store failed
    storage,         // a state database or SQLite failure, passed on
    model_location,  // a remembered model folder is unusable, or cannot be saved
  };
  Kind kind = Kind::invalid;
  std::string message;
  std::optional<std::string> cause;

  // The message and its cause as one sentence (kit::text::with_cause).
  std::string to_string() const { return kit::text::with_cause(message, cause.value_or("")); }
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

}  // namespace brask::config
