// Making sure the browser application answers on its local RPC port before a
// tool that needs it runs: probe its health path, and when it does not
// answer, find the application bundle, start it and wait until it answers.
//
// Concurrent launchers (threads of one process or other processes) start the
// application once per port: after a first failed probe each takes an
// exclusive lock on a per-port file in the user's runtime directory, probes
// again under the lock, and only then launches. The first probe takes no
// lock, so callers against a running application never wait for each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ilvo::client {

// The port named by ILVO_AGENT_PORT: decimal digits with an optional single
// leading "+", 1 to 65535 (leading zeros allowed). Unset, empty, 0, out of
// range or anything else (spaces, "-") gives the default.
inline constexpr std::uint16_t default_agent_port = 17319;
std::uint16_t agent_port(std::optional<std::string_view> value);
std::uint16_t agent_port_from_environment();

// The waits of the launcher. The defaults are the production values; tests
// shorten them.
struct LauncherSettings {
  std::chrono::milliseconds probe_limit{300};  // one health request, whole exchange
  std::chrono::milliseconds probe_pause{150};  // between readiness probes
  std::chrono::milliseconds ready_wait{8000};  // after the start, before giving up
};

// One health probe: GET http://127.0.0.1:{port}/v1/health. True only for a
// reply with a status below 400 whose body holds "status":"ok" exactly as
// compact JSON writes it (compared byte for byte, not parsed). Every failure
// is false.
bool probe_agent_health(std::uint16_t port, const LauncherSettings& settings = {});

// Succeeds once the application answers on the port of ILVO_AGENT_PORT,
// starting it when needed; otherwise fails with a message for the user.
//
// The bundle is the directory named by ILVO_APP_PATH when that is set and
// not empty (it must be a directory), else the first installed bundle
// platform::find_installed_app finds; its AppRun is started detached. An
// AppRun that fails (a non-zero status, or ended by a signal) before the
// application answers ends the wait at once.
std::expected<void, std::string> find_app_and_launch(const LauncherSettings& settings = {});

}  // namespace ilvo::client
