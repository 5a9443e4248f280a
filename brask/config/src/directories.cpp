/*
 * Chooses the data and model folders, trying environment variables first, then platform or home
 * defaults, and last a relative path. Nothing here creates the folders or checks that they exist.
 */
#include "brask/config/directories.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "kit/text/utf8.h"
#include "platform/application_support.h"

namespace brask::config {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so the caller falls through to its next
  // choice.
  if (!value || !kit::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path data_dir() {
  if (auto set = variable("BRASK_DATA_DIR")) return *set;
  const std::filesystem::path brask_data = std::filesystem::path("Brask") / "Data";
  if (auto folder = platform::application_support_folder()) return *folder / brask_data;
  return std::filesystem::path(".local") / "share" / brask_data;
}

std::filesystem::path models_dir() {
  if (auto set = variable("BRASK_MODELS_DIR")) return *set;
  if (auto home = variable("HOME")) return std::filesystem::path(*home) / "Models";
  return "Models";
}

}  // namespace brask::config
