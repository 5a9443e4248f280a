// The environment as the host reads it: a variable that is unset or not
// valid UTF-8 is absent; a set one is used exactly as it is. Tests give a
// fixed table instead of the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ilvo::host {

class Environment {
 public:
  static Environment process();
  static Environment fixed(std::map<std::string, std::string, std::less<>> values);

  std::optional<std::string> get(std::string_view name) const { return lookup_(name); }

 private:
  explicit Environment(std::function<std::optional<std::string>(std::string_view)> lookup)
      : lookup_(std::move(lookup)) {}
  std::function<std::optional<std::string>(std::string_view)> lookup_;
};

}  // namespace ilvo::host
