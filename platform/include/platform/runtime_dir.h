// Where a program keeps small per-user runtime files such as lock files.
//
// $XDG_RUNTIME_DIR is private to the user (mode 0700, owned by them) when the
// session manager sets it. Without it we fall back to the temporary directory
// ($TMPDIR, else /tmp), which on Linux is usually shared by all users: files
// placed there must be opened without following links and checked for their
// owner (kit::sys::FileLock does both).
#pragma once

#include <filesystem>

namespace platform {

// $XDG_RUNTIME_DIR when set to an absolute path; else $TMPDIR when set to an
// absolute path; else /tmp. The directory is not created or checked.
std::filesystem::path runtime_directory();

}  // namespace platform
