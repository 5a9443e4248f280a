/*
 * Picks the folder from the environment on each call; with HOME=/home/u and no usable
 * XDG_DATA_HOME it gives /home/u/.local/share.
 */
#include "platform/application_support.h"

#include <cstdlib>

namespace platform {

std::optional<std::filesystem::path> application_support_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace platform
