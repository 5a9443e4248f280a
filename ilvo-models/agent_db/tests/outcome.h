// One comparable text per outcome in the tables of cases: "ok: " and the
// value, or the error's kind and text.
#pragma once

#include <string>

#include "ilvo/models/error.h"

namespace ilvo::models::testing {

inline std::string kind_name(const Error& e) {
  static constexpr const char* names[] = {"Usage", "Capture", "Fatal", "Rpc", "Io", "Json"};
  std::string out = names[e.kind().index()];
  if (const auto* rpc = e.get_if<Error::Rpc>())
    out += std::string(" ") + rpc->id + (rpc->retryable ? " retryable" : "");
  return out;
}

// "Capture: message" for an error; `ok` for a value.
template <class T, class Show>
std::string outcome(const Result<T>& r, Show show) {
  if (r) return "ok: " + show(*r);
  return kind_name(r.error()) + ": " + r.error().render_for_stderr();
}

inline std::string outcome(const Result<void>& r) {
  if (r) return "ok";
  return kind_name(r.error()) + ": " + r.error().render_for_stderr();
}

}  // namespace ilvo::models::testing
