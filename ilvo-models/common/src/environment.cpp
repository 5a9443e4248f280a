/*
 * Reads the data folder's name and the browser session limit from the environment and checks them.
 * Each setting has an overload that takes the raw value and holds the rules, and one without
 * arguments that reads the variable and passes it on. The folder's path is built from the checked
 * name, so a refused name ends the lookup before the platform is asked.
 */
#include "ilvo/models/environment.h"

#include <charconv>
#include <cstdlib>

#include "kit/text/utf8.h"
#include "platform/application_support.h"

namespace ilvo::models {
namespace {

// The view points into the process environment, so it must be used before the variable is changed.
std::optional<std::string_view> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::optional<std::string_view>(v) : std::nullopt;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::string> application_support_directory_name(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return std::string("Ilvo");
  // Checked before the characters so that broken bytes get their own message.
  if (!kit::text::is_valid_utf8(*raw))
    return std::unexpected(Error::message("Ilvo application-support directory name must be UTF-8"));
  // Neither '.' nor '/' is in the set, so the name stays one plain path component: ".." and "a/b"
  // are refused.
  for (char c : *raw)
    if (!name_char(c))
      return std::unexpected(
          Error::message("Ilvo application-support directory name may contain only letters, numbers, '-' and '_'"));
  return std::string(*raw);
}

Result<std::string> application_support_directory_name() {
  return application_support_directory_name(env(application_support_name_variable));
}

Result<std::filesystem::path> application_support_directory() {
  auto name = application_support_directory_name();
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto home = platform::application_support_folder()) return *home / *name;
  // Without a platform folder the path is relative, so it depends on the working directory.
  return std::filesystem::path("tmp") / *name;
}

Result<std::uint32_t> max_browser_sessions(std::optional<std::string_view> raw) {
  constexpr std::uint32_t limit = 32;
  if (!raw) return limit;
  auto refuse = [] {
    return std::unexpected(Error::message("ILVO_MAX_BROWSER_SESSIONS must be an integer from 1 through 32"));
  };
  std::string_view digits = *raw;
  // One plus sign is dropped, so "+8" reads as 8, while "+" leaves nothing and "++8" fails the
  // digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  for (char c : digits)
    if (c < '0' || c > '9') return refuse();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || n < 1 || n > limit) return refuse();
  return static_cast<std::uint32_t>(n);
}

Result<std::uint32_t> max_browser_sessions() { return max_browser_sessions(env(max_browser_sessions_variable)); }

}  // namespace ilvo::models
