// The error identifiers of the browser's local RPC API and the code that
// belongs to each. An error object whose identifier and code do not fit is
// refused as incomplete by the reply checks and by the capture stream.
//
// The table is data: a span of (identifier, code) entries. The MCP adapter's
// table is `adapter_error_codes`; the host's, `host_error_codes`, adds two
// "not found" identifiers. A client takes its table with
// `IlvoClient::with_error_codes` (`host_client()` does so for the host). The
// rules of `for_id` and `is_valid` are the same for every table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ilvo::client {

struct ErrorCodeEntry {
  std::string_view id;
  std::uint32_t code = 0;
};

struct ErrorCodeTable {
  std::span<const ErrorCodeEntry> entries;
};

namespace rpc_error_codes {

// The code of every identifier that is not in the table.
inline constexpr std::uint32_t unknown_code = 10999;
// Codes below this are never valid.
inline constexpr std::uint32_t lowest_code = 10000;
// The one identifier outside the tables whose code is fixed (to unknown_code).
inline constexpr std::string_view internal_error_id = "INTERNAL_ERROR";

inline constexpr std::array<ErrorCodeEntry, 28> adapter_entries{{
    {"INVALID_REQUEST", 10000},
    {"ROUTE_NOT_FOUND", 10001},
    {"METHOD_NOT_ALLOWED", 10002},
    {"PAYLOAD_TOO_LARGE", 10003},
    {"UNSUPPORTED_MEDIA_TYPE", 10004},
    {"VALIDATION_FAILED", 10005},
    {"UNSUPPORTED_MODALITY", 10006},
    {"OBSERVATION_TOO_LARGE", 10007},
    {"SESSION_NOT_FOUND", 10100},
    {"PAGE_NOT_FOUND", 10101},
    {"PAGE_MISMATCH", 10102},
    {"PROXY_NOT_FOUND", 10103},
    {"ACTIVE_PAGE_NOT_FOUND", 10104},
    {"CONFLICT", 10200},
    {"BROWSER_BUSY", 10201},
    {"NETWORK_PAUSED", 10202},
    {"ACTION_TARGET_NOT_FOUND", 10203},
    {"REQUEST_CANCELLED", 10204},
    {"RATE_LIMITED", 10205},
    {"ACTION_TIMEOUT", 10206},
    {"OBSERVATION_STALE", 10207},
    {"UPSTREAM_UNAVAILABLE", 10300},
    {"BROWSER_UNAVAILABLE", 10301},
    {"AGENT_UNHEALTHY", 10302},
    {"TIMEOUT", 10303},
    {"PROXY_CONFIGURATION_FAILED", 10304},
    {"BROWSER_CREATION_FAILED", 10305},
    {"SEMANTIC_EXTRACTION_FAILED", 10306},
}};

}  // namespace rpc_error_codes

// The table of the MCP adapter's client, the default of every IlvoClient.
inline constexpr ErrorCodeTable adapter_error_codes{rpc_error_codes::adapter_entries};

namespace rpc_error_codes {

// The host's browser also names missing projects and profiles; every other
// identifier is the adapter's.
inline constexpr std::array<ErrorCodeEntry, 2> host_only_entries{{
    {"PROJECT_NOT_FOUND", 10105},
    {"PROFILE_NOT_FOUND", 10106},
}};

inline constexpr auto host_entries = [] {
  std::array<ErrorCodeEntry, adapter_entries.size() + host_only_entries.size()> all{};
  std::size_t n = 0;
  for (const auto& e : adapter_entries) all[n++] = e;
  for (const auto& e : host_only_entries) all[n++] = e;
  return all;
}();

}  // namespace rpc_error_codes

// The table of the host's client (`host_client()` in client.h).
inline constexpr ErrorCodeTable host_error_codes{rpc_error_codes::host_entries};

namespace rpc_error_codes {

// The table's code for `id`, compared whole, byte for byte, case-sensitively
// (no trimming); `unknown_code` for any other identifier.
std::uint32_t for_id(std::string_view id, const ErrorCodeTable& table = adapter_error_codes);

// Whether `code` may come with `id`: never below `lowest_code`; exactly the
// table's code for a known identifier; exactly `unknown_code` for
// INTERNAL_ERROR; any code from `lowest_code` up for every other identifier.
// Callers refuse a blank identifier themselves before asking.
bool is_valid(std::string_view id, std::uint32_t code, const ErrorCodeTable& table = adapter_error_codes);

}  // namespace rpc_error_codes
}  // namespace ilvo::client
