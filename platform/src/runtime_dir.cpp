#include "platform/runtime_dir.h"

#include <cstdlib>

namespace platform {

std::filesystem::path runtime_directory() {
  // A relative XDG_RUNTIME_DIR is invalid by the XDG rules and is ignored.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return run;
  // A relative TMPDIR would give each working folder its own lock: ignored too.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') return tmp;
  return "/tmp";
}

}  // namespace platform
