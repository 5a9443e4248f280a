/*
 * Checks that a recent enough local runtime is running before a tool relies on it. A gate is a
 * callable that launches the app, asks for its health and compares the reported version with the
 * minimum. ensure_runtime calls the gate and turns a refusal into a tool error payload.
 */
#include "ilvo/mcp/runtime_gate.h"

#include <charconv>
#include <optional>
#include <vector>

#include "ilvo/mcp/results.h"

namespace ilvo::mcp {

namespace {

// Accepts exactly three dot-separated numbers that each fit 32 bits. 1.2, 1..3, 1.2.3-beta and
// 4294967296.0.0 all give nothing, which the caller treats as unsupported.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  std::vector<std::uint32_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint32_t n = 0;
    // Decimal digits only: from_chars takes no sign, space or prefix.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  return RuntimeVersion{parts[0], parts[1], parts[2]};
}

}  // namespace

bool runtime_version_is_supported(std::string_view version) {
  const auto parsed = parse_runtime_version(version);
  return parsed && *parsed >= minimum_runtime_version;
}

// The required version is written out in the text, so a change of minimum_runtime_version needs a
// change here too.
std::string runtime_version_refusal(std::string_view reported) {
  std::string text = "Ilvo 0.1.156 or later is required; local runtime reports ";
  text += reported;
  text += ". Update Ilvo and restart the MCP connection.";
  return text;
}

std::expected<void, std::string> check_runtime_version(const client::IlvoClient& client,
                                                       const client::LauncherSettings& settings) {
  // Launching comes before the health request, which needs a runtime to answer it.
  if (auto running = client::find_app_and_launch(settings); !running) return running;
  auto health = client.health();
  if (!health) return std::unexpected(health.error().to_string());
  const std::string& version = health->data.version;
  if (!runtime_version_is_supported(version)) return std::unexpected(runtime_version_refusal(version));
  return {};
}

// The gate holds its own copies of both arguments, so it may outlive them. It keeps no result:
// each call launches and checks again.
RuntimeGate browser_runtime_gate(const client::IlvoClient& client, const client::LauncherSettings& settings) {
  return RuntimeGate([client, settings] { return check_runtime_version(client, settings); });
}

std::expected<void, kit::json::Value> ensure_runtime(const RuntimeGate& gate) {
  if (auto ok = gate(); !ok) return std::unexpected(error_payload("ILVO_STARTUP_ERROR", ok.error()));
  return {};
}

}  // namespace ilvo::mcp
