// The runtime gate: before an operational tool talks to the browser, make
// sure the browser application runs (starting it when nothing answers) and
// is recent enough. Every call checks afresh; nothing is remembered, so a
// browser that was replaced or stopped since the last call is noticed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "ilvo/client/client.h"
#include "ilvo/client/launcher.h"
#include "kit/json/value.h"

namespace ilvo::mcp {

// The oldest browser version the adapter works with: 0.1.156.
struct RuntimeVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
};
inline constexpr RuntimeVersion minimum_runtime_version{0, 1, 156};

// A shared callable with no input: success when the browser is running and
// recent enough, else the message for the user. Safe to call from several
// threads at once.
class RuntimeGate {
 public:
  using Check = std::function<std::expected<void, std::string>()>;

  explicit RuntimeGate(Check check) : check_(std::move(check)) {}

  std::expected<void, std::string> operator()() const { return check_(); }

 private:
  Check check_;
};

// True when `version` is three parts separated by full stops, each an
// unsigned 32-bit decimal number, at least 0.1.156.
bool runtime_version_is_supported(std::string_view version);

// "Ilvo 0.1.156 or later is required; local runtime reports VERSION. Update
// Ilvo and restart the MCP connection.", with the version as reported.
std::string runtime_version_refusal(std::string_view reported);

// The gate's check: `find_app_and_launch` with `settings` (its error text
// unchanged), then the browser's health through `client` (the client error's
// text), then the reported version.
std::expected<void, std::string> check_runtime_version(const client::IlvoClient& client,
                                                       const client::LauncherSettings& settings);

// The gate of the browser that `client` addresses, with its own copy of the
// client. The launcher's waits come from `settings` (production values by
// default; tests shorten them).
RuntimeGate browser_runtime_gate(const client::IlvoClient& client, const client::LauncherSettings& settings = {});

// Runs the gate: nothing on success, else the error payload with code
// ILVO_STARTUP_ERROR and the gate's message, which a handler returns
// without contacting the browser.
std::expected<void, kit::json::Value> ensure_runtime(const RuntimeGate& gate);

}  // namespace ilvo::mcp
