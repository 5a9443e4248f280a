// The two generations of MCP that ilvo-mcp speaks at once, and what tells
// them apart: a legacy client negotiates a dated version with `initialize`
// once; a stateless client names the stateless version in the `_meta` of
// every request.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace ilvo::mcp {

inline constexpr std::string_view stateless_protocol_version = "2026-07-28";
// In order of preference; `initialize` answers the first for any version it
// does not know.
inline constexpr std::array<std::string_view, 4> legacy_protocol_versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                             "2024-11-05"};
// The stateless version, then the legacy ones: reported as `supported`.
inline constexpr std::array<std::string_view, 5> supported_protocol_versions = {
    stateless_protocol_version, legacy_protocol_versions[0], legacy_protocol_versions[1], legacy_protocol_versions[2],
    legacy_protocol_versions[3]};

// The supported versions as a JSON array of strings.
kit::json::Value supported_versions_value();

// True when `value` is an object whose `name` and `version` are strings.
bool client_info_is_valid(const kit::json::Value& value);

// Decides the generation of a request other than `initialize`: true
// (stateless) when `params._meta` names a protocol version, false (legacy)
// when it does not and a legacy version was negotiated. Otherwise the error
// message, without id, that refuses the request. The checks, in order:
// protocolVersion is a string; clientCapabilities is an object; clientInfo,
// when present, is valid; protocolVersion is the stateless version.
std::expected<bool, kit::json::Value> check_request_metadata(const std::optional<std::string>& negotiated_version,
                                                             const kit::json::Object& params);

}  // namespace ilvo::mcp
