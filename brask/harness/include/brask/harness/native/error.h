// The one error of the native session, with the fixed messages callers show
// unchanged. Errors of the chat request payload pass through as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brask/provider/payload.h"

namespace brask::harness::native {

class Error {
public:
  enum class Kind : std::uint8_t {
    payload,                // the payload's own error
    missing_conversation,   // "Missing conversation"
    tool_parameters,        // a tool's parameters are not a schema object
    parameters_not_object,  // host provider parameters
    storage_enabled,        // "store" other than false
    unsupported_parameter,  // names the key
    unsupported_media_type,
  };

  static Error of(Kind kind) { return Error(kind, {}); }
  static Error payload(const provider::PayloadError& e) { return Error(Kind::payload, std::string(e.message())); }
  static Error unsupported_parameter(std::string key) { return Error(Kind::unsupported_parameter, std::move(key)); }
  static Error tool_parameters(std::string tool) { return Error(Kind::tool_parameters, std::move(tool)); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // the payload's message, the refused key or the tool name
};

}  // namespace brask::harness::native
