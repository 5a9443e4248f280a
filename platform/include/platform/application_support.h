// The per-user folder where programs keep their data: the Linux form of the
// Application Support folder. Each program adds its own name below it and
// keeps its own fallback for when there is none.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// $XDG_DATA_HOME when it is an absolute path (a relative one is invalid by the
// XDG rules and ignored); else $HOME/.local/share when HOME is set and not
// empty; else nullopt. Nothing is created or checked.
std::optional<std::filesystem::path> application_support_folder();

}  // namespace platform
