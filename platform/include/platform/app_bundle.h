// The browser application as installed on Linux: a bundle is a directory
// whose executable `AppRun` starts the application (the AppDir convention),
// named like the macOS bundle ("Ilvo.app"). This header finds an installed
// bundle and starts one.
//
// Where a bundle is looked for, first hit wins:
//   1. the bundle that holds the running program: the nearest of the program
//      path itself and its parent directories whose extension is exactly
//      ".app", taken as it is;
//   2. /opt/Ilvo.app, when it is a directory;
//   3. $HOME/Applications/Ilvo.app, when HOME is set and not empty and that
//      is a directory.
// macOS can also ask the system for an application by its bundle identifier;
// Linux has no such registry, so that last resort finds nothing here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kit/sys/process.h"

namespace platform {

// The bundle's default directory name.
inline constexpr std::string_view app_bundle_name = "Ilvo.app";

// Build settings of the product (CMake cache variables ILVO_APP_DOWNLOAD_URL
// and ILVO_APP_BUNDLE_ID).
std::string_view app_download_url();
std::string_view app_bundle_identifier();

// The places searched for an installed bundle. `of_this_process` fills them
// from the running program and the environment; tests point them elsewhere.
struct AppLocations {
  std::optional<std::filesystem::path> program;           // the running program, when known
  std::filesystem::path system_bundle = "/opt/Ilvo.app";  // the system-wide install
  std::optional<std::filesystem::path> home;              // HOME, when set and not empty

  static AppLocations of_this_process();
};

// The first bundle found by the rules above, or nullopt.
std::optional<std::filesystem::path> find_installed_app(const AppLocations& where);

// The absolute path of the running program (symbolic links resolved), or
// nullopt when the system cannot tell.
std::optional<std::filesystem::path> running_program_path();

// Starts `<bundle>/AppRun` detached from us: its own session, standard input
// from /dev/null, output discarded, none of our descriptors. Returns once the
// program has been started, with a handle that tells how AppRun ended should
// it end while the caller waits (an AppRun may hand over to the application
// and leave); fails when it cannot be started (missing, not executable), with
// the system's error code.
kit::sys::SysResult<kit::sys::Detached> start_app(const std::filesystem::path& bundle);

}  // namespace platform
