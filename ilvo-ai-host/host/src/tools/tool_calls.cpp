/*
 * Turns failures around a tool call into errors a caller can report: a captured exception into
 * text, a JSON parse fault into an execution error, and out-of-range seconds into an
 * action_arguments error.
 */
#include "ilvo/host/tool_calls.h"

#include <cmath>
#include <exception>

#include "ilvo/host/tool_arguments.h"

namespace ilvo::host {

namespace detail {

std::string exception_text(std::exception_ptr e) {
  try {
    // e must not be null, because std::rethrow_exception requires an exception.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("the task ended abnormally: ") + x.what();
  } catch (...) {
    return "the task ended abnormally";
  }
}

brask::harness::toolkit::ToolExecutionError argument_error(kit::json::Error error) {
  namespace tk = brask::harness::toolkit;
  auto e = tk::ToolExecutionError::visible("failed to parse tool arguments: " + error.to_string(),
                                           tk::ErrorKind::invalid_arguments, tk::RetryHint::no);
  // The message above is built first because this line moves error away.
  e.source = tk::make_source(std::move(error));
  return e;
}

}  // namespace detail

std::expected<void, IlvoToolError> validate_tool_seconds(std::optional<double> timeout, std::optional<double> wait) {
  // Written so that NaN fails every comparison and so the check.
  const bool timeout_ok = !timeout || (std::isfinite(*timeout) && *timeout > 0.0 && *timeout <= 60.0);
  // A wait of 0 passes while a timeout of 0 does not; an absent value passes either check.
  const bool wait_ok = !wait || (std::isfinite(*wait) && *wait >= 0.0 && *wait <= 60.0);
  if (timeout_ok && wait_ok) return {};
  return std::unexpected(IlvoToolError::text(IlvoToolError::Kind::action_arguments, std::string(tool_seconds_message)));
}

}  // namespace ilvo::host
