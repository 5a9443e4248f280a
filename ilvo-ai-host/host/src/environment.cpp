/*
 * Looks up variables either in the process environment or in a fixed map, and returns nullopt when
 * there is no usable value.
 */
#include "ilvo/host/environment.h"

#include <cstdlib>

#include "kit/text/utf8.h"

namespace ilvo::host {

Environment Environment::process() {
  return Environment([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    // Text that is not valid UTF-8 is treated as if the variable were unset.
    if (!value || !kit::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  });
}

Environment Environment::fixed(std::map<std::string, std::string, std::less<>> values) {
  return Environment([values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace ilvo::host
