#include "ilvo/client/launcher.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kit/http/client.h"
#include "kit/sys/file_lock.h"
#include "platform/app_bundle.h"
#include "platform/runtime_dir.h"

namespace ilvo::client {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a healthy reply body holds somewhere: "status":"ok" without spaces.
constexpr std::string_view healthy_marker = R"("status":"ok")";

using Outcome = std::expected<void, std::string>;

// A path for a message: its bytes as text, with what is not valid UTF-8
// replaced by U+FFFD.
std::string shown(const fs::path& p) {
  std::string out;
  icu::UnicodeString::fromUTF8(p.native()).toUTF8String(out);
  return out;
}

// The system's text for a failure that carries an errno value.
std::string system_text(const kit::sys::SysError& e) {
  return e.code != 0 ? std::generic_category().message(e.code) : e.message;
}

// The bundle to start: ILVO_APP_PATH when set and not empty (then nothing
// else is tried), else an installed bundle.
std::expected<fs::path, std::string> find_bundle() {
  if (const char* value = std::getenv("ILVO_APP_PATH"); value && *value) {
    const fs::path named = value;
    std::error_code ec;
    if (fs::is_directory(named, ec)) return named;  // follows symbolic links; any name will do
    return std::unexpected(fmt::format("ILVO_APP_PATH is not an app directory: {}", shown(named)));
  }
  if (auto found = platform::find_installed_app(platform::AppLocations::of_this_process())) return *found;
  return std::unexpected(
      fmt::format("Ilvo.app was not found. Download Ilvo from {} or set ILVO_APP_PATH to its app bundle.",
                  platform::app_download_url()));
}

// Probes until healthy, giving up once `ready_wait` has passed since the
// start, or as soon as the started AppRun has failed. The first probe comes
// at once.
Outcome wait_until_ready(std::uint16_t port, const fs::path& bundle, kit::sys::Detached& app,
                         const LauncherSettings& settings) {
  const auto started = Clock::now();
  bool watching = true;
  for (;;) {
    if (Clock::now() - started >= settings.ready_wait)
      return std::unexpected(fmt::format("Ilvo agent did not become ready on 127.0.0.1:{}", port));
    if (probe_agent_health(port, settings)) return {};
    const auto next_probe = Clock::now() + settings.probe_pause;
    if (watching) {
      if (const auto end = app.wait_for(settings.probe_pause)) {
        if (!end->success()) return std::unexpected(fmt::format("Could not launch Ilvo.app at {}", shown(bundle)));
        watching = false;  // an AppRun that handed over to the application and left
      }
    }
    std::this_thread::sleep_until(next_probe);
  }
}

}  // namespace

std::uint16_t agent_port(std::optional<std::string_view> value) {
  if (!value) return default_agent_port;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return default_agent_port;
  unsigned long port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return default_agent_port;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return default_agent_port;
  }
  return port == 0 ? default_agent_port : static_cast<std::uint16_t>(port);
}

std::uint16_t agent_port_from_environment() {
  const char* value = std::getenv("ILVO_AGENT_PORT");
  return agent_port(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool probe_agent_health(std::uint16_t port, const LauncherSettings& settings) {
  kit::http::Request request{.url = fmt::format("http://127.0.0.1:{}/v1/health", port),
                             .timeout = settings.probe_limit};
  const auto reply = kit::http::Client::send(request);
  return reply && reply->head.status < 400 && reply->body.find(healthy_marker) != std::string::npos;
}

Outcome find_app_and_launch(const LauncherSettings& settings) {
  const std::uint16_t port = agent_port_from_environment();
  // A running application costs one probe and touches no file.
  if (probe_agent_health(port, settings)) return {};

  // One lock file per port, kept for later calls. FileLock opens it without
  // following a link and refuses a file another user owns, so nobody else
  // can hold or redirect our launch in a shared temporary directory. Every
  // return below drops `lock`, which closes the file and so releases the
  // lock; the file itself stays.
  const fs::path lock_path = platform::runtime_directory() / fmt::format("ilvo-agent-{}.launch.lock", port);
  auto lock = kit::sys::FileLock::open(lock_path.string());
  if (!lock)
    return std::unexpected(
        fmt::format("Could not open Ilvo launch lock {}: {}", shown(lock_path), system_text(lock.error())));
  if (auto locked = lock->lock(); !locked)
    return std::unexpected(fmt::format("Could not lock Ilvo launch coordination file {}: {}", shown(lock_path),
                                       system_text(locked.error())));

  // Another launcher may have started the application while we waited.
  if (probe_agent_health(port, settings)) return {};

  const auto bundle = find_bundle();
  if (!bundle) return std::unexpected(bundle.error());
  auto app = platform::start_app(*bundle);
  // The failure is the bundle's AppRun's (missing, not executable): name it.
  if (!app)
    return std::unexpected(fmt::format("Could not launch {}: AppRun: {}", shown(*bundle), system_text(app.error())));
  return wait_until_ready(port, *bundle, *app, settings);
}

}  // namespace ilvo::client
