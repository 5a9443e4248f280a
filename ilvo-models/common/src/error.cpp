/*
 * Gives an error's text for standard error by visiting the kind it holds.
 */
#include "ilvo/models/error.h"

namespace ilvo::models {

std::string Error::render_for_stderr() const {
  // Four kinds carry their own message; Io and Json ask the error they wrap. A new kind needs an
  // overload here, or std::visit won't compile.
  struct Render {
    std::string operator()(const Usage& e) const { return e.message; }
    std::string operator()(const Capture& e) const { return e.message; }
    std::string operator()(const Fatal& e) const { return e.message; }
    std::string operator()(const Rpc& e) const { return e.message; }
    std::string operator()(const Io& e) const { return e.code.message(); }
    std::string operator()(const Json& e) const { return e.error.to_string(); }
  };
  return std::visit(Render{}, kind_);
}

}  // namespace ilvo::models
