#include "platform/app_bundle.h"

#include <cstdlib>
#include <system_error>

namespace platform {

namespace {

bool is_existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);  // follows symbolic links
}

}  // namespace

std::string_view app_download_url() { return ILVO_APP_DOWNLOAD_URL; }
std::string_view app_bundle_identifier() { return ILVO_APP_BUNDLE_ID; }

AppLocations AppLocations::of_this_process() {
  AppLocations where;
  where.program = running_program_path();
  if (const char* home = std::getenv("HOME"); home && *home) where.home = home;
  return where;
}

std::optional<std::filesystem::path> find_installed_app(const AppLocations& where) {
  if (where.program) {
    // The nearest ".app" on the way up is the bundle, without checking that
    // it is a directory: the program lies inside it, so it must be one.
    // (".app" alone is a hidden name with no extension.)
    for (std::filesystem::path p = *where.program; !p.empty(); p = p.parent_path()) {
      if (p.extension() == ".app") return p;
      if (p == p.parent_path()) break;  // at the root
    }
  }
  if (is_existing_directory(where.system_bundle)) return where.system_bundle;
  if (where.home) {
    auto bundle = *where.home / "Applications" / app_bundle_name;
    if (is_existing_directory(bundle)) return bundle;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

kit::sys::SysResult<kit::sys::Detached> start_app(const std::filesystem::path& bundle) {
  return kit::sys::spawn_detached({(bundle / "AppRun").string()});
}

}  // namespace platform
