// The error of the models program's own code. Six kinds, in this order:
//   Usage    a message about input the user can correct
//   Capture  a message
//   Fatal    a code and a message
//   Rpc      an upper-case error id, a message, a retryable flag, details
//   Io       an operating-system I/O error
//   Json     a JSON reading or writing error
// Its text (`render_for_stderr`) is the message of the first four and the
// error's own description for the last two; callers that embed an error in
// their own message use the same text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "kit/json/error.h"
#include "kit/json/value.h"

namespace ilvo::models {

class Error {
 public:
  struct Usage {
    std::string message;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct Capture {
    std::string message;
    friend bool operator==(const Capture&, const Capture&) = default;
  };
  struct Fatal {
    std::string code;
    std::string message;
    friend bool operator==(const Fatal&, const Fatal&) = default;
  };
  struct Rpc {
    std::string id;
    std::string message;
    bool retryable = false;
    std::optional<kit::json::Value> details;
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  struct Io {
    std::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    kit::json::Error error;
    friend bool operator==(const Json& a, const Json& b) {
      return a.error.message == b.error.message && a.error.line == b.error.line && a.error.column == b.error.column;
    }
  };
  using Kind = std::variant<Usage, Capture, Fatal, Rpc, Io, Json>;

  Error(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: every kind is an Error

  static Error usage(std::string message) { return Error(Usage{std::move(message)}); }
  // The Capture kind: a plain message.
  static Error message(std::string message) { return Error(Capture{std::move(message)}); }
  static Error fatal(std::string code, std::string message) {
    return Error(Fatal{std::move(code), std::move(message)});
  }
  // An Rpc error without details.
  static Error rpc(std::string id, std::string message, bool retryable) {
    return Error(Rpc{std::move(id), std::move(message), retryable, std::nullopt});
  }
  static Error io(std::error_code code) { return Error(Io{code}); }
  static Error json(kit::json::Error error) { return Error(Json{std::move(error)}); }

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind_);
  }

  std::string render_for_stderr() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ilvo::models
