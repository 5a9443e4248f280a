// The one error of the typed-decision layer: a fixed English sentence and,
// where a library failed underneath (URL parser, HTTP client, JSON reader),
// that library's text as the cause. Lines written for a client carry only the
// message.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kit/text/cause.h"

namespace brask::decision {

struct DecisionError {
  std::string message;
  std::optional<std::string> cause;

  // The message and its cause as one sentence (kit::text::with_cause).
  std::string to_string() const { return kit::text::with_cause(message, cause.value_or("")); }
};

template <class T>
using DecisionResult = std::expected<T, DecisionError>;

inline std::unexpected<DecisionError> fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return std::unexpected(DecisionError{std::move(message), std::move(cause)});
}

}  // namespace brask::decision
