/*
 * Maps the kind of a native error to its message, adding the stored detail where the message needs
 * it.
 */
#include "brask/harness/native/error.h"

namespace brask::harness::native {

std::string Error::to_string() const {
  switch (kind_) {
  case Kind::payload: return detail_;
  case Kind::missing_conversation: return "Missing conversation";
  case Kind::tool_parameters: return "Tool parameters must be a JSON object: " + detail_;
  case Kind::parameters_not_object: return "Provider parameters must be an object.";
  case Kind::storage_enabled: return "Response storage must remain disabled.";
  case Kind::unsupported_parameter: return "Unsupported host provider parameter: " + detail_;
  case Kind::unsupported_media_type: return "Unsupported image media type.";
  }
  // Reached only by a value outside the kinds above, which would otherwise run off the function's
  // end.
  return "Unsupported image media type.";
}

}  // namespace brask::harness::native
