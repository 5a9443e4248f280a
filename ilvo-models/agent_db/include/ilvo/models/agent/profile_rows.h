// Decoders of the profile and proxy rows of the agent database. Each reads
// the columns of one row of its fixed query in a fixed order, converts them,
// runs the checks that belong to the row and stops at the first failing
// column with a kit::sqlite conversion failure naming that column's index,
// the stored value's kind and the cause (for a failed check, the check's
// message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ilvo/models/agent/settings.h"
#include "ilvo/models/fingerprint/profile.h"
#include "ilvo/models/proxy/provider_options.h"
#include "ilvo/models/proxy/tls.h"
#include "kit/json/record.h"
#include "kit/json/value.h"
#include "kit/sqlite/sqlite.h"

namespace ilvo::models::agent {

using fingerprint::FingerprintProfile;
using proxy::ProxyProviderOptions;
using proxy::ProxyTls;

// One open session of a browser profile, as the browser profile query builds it.
struct BrowserSessionRecord {
  std::string id;  // "Session" followed by the session row id
  std::optional<std::string> group_id;
  std::int64_t created_at = 0;
  std::optional<std::string> name;
  friend bool operator==(const BrowserSessionRecord&, const BrowserSessionRecord&) = default;
};

struct BrowserProfileRecord {
  std::int64_t id = 0;
  std::string session_id;
  std::string name;
  std::optional<std::int64_t> proxy_id;
  std::optional<std::string> proxy_name;
  bool adblock_enabled = false;
  ImageBlockingMode image_blocking_mode = ImageBlockingMode::none;
  std::int64_t image_size_limit_kb = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> explicit_group_id;
  std::string session_profile_name;
  std::optional<std::string> session_profile_data_id;
  std::optional<FingerprintProfile> fingerprint_profile;
  std::optional<std::int64_t> fingerprint_updated_at;
  std::int64_t fingerprint_generation = 0;
  std::optional<std::string> proxy_session_id;
  std::optional<ProxyTls> proxy_tls;
  std::optional<std::string> proxy_locale;
  std::optional<ProxyProviderOptions> proxy_provider;
  std::optional<bool> proxy_detect_exit_locale;
  std::optional<kit::json::Value> default_model;
  std::optional<std::int64_t> inactivity_timeout_seconds;
  std::int64_t last_activity_at = 0;
  std::optional<std::string> initial_viewport_preset;
  std::vector<HttpRule> http_rules;
  std::int64_t storage_generation = 0;
  std::string storage_id;
  std::vector<BrowserSessionRecord> sessions;
  std::optional<std::string> asset_cache_profile_id;
  AssetCacheSettings asset_cache;
  std::int64_t session_revision = 0;
  std::string project_id;
  std::optional<std::string> source_profile_id;
  bool proxy_keepalive_enabled = false;
  // Derived from the proxy's settings.
  std::optional<std::string> proxy_exit_country;  // upper case
  bool proxy_masque_enabled = false;
  std::vector<std::string> proxy_ca_certificates;  // Base64 DER; none for the system setting
};

struct SessionProfileRecord {
  std::string uuid;
  std::string name;
  std::optional<std::int64_t> proxy_id;
  std::optional<std::string> proxy_name;
  bool adblock_enabled = false;
  ImageBlockingMode image_blocking_mode = ImageBlockingMode::none;
  std::int64_t image_size_limit_kb = 0;
  bool includes_cookies = false;
  bool includes_passwords = false;
  std::optional<FingerprintProfile> fingerprint_profile;
  std::int64_t created_at = 0;
  std::optional<kit::json::Value> default_model;
  std::optional<kit::json::Value> setup;
  std::optional<std::string> starting_url;
  std::optional<std::string> viewport_preset;
  std::vector<HttpRule> http_rules;
  AssetCacheSettings asset_cache;
};

struct ProxyRecord {
  std::int64_t id = 0;
  std::string uuid;
  std::string name;
  std::string upstream_host;
  std::uint16_t upstream_port = 0;  // 0 for a stored value outside 0..65535
  std::optional<ProxyTls> tls;
  ProxyProviderOptions provider;
  std::optional<std::string> locale;
  bool detect_exit_locale = false;
};

// The fixed queries whose rows the decoders read.
extern const std::string_view browser_profile_query;  // profiles with an open session, by id
extern const std::string_view session_profile_query;  // by name, case ignored
extern const std::string_view proxy_query;

kit::sqlite::Result<BrowserProfileRecord> read_browser_profile_row(const kit::sqlite::Statement& row);
kit::sqlite::Result<SessionProfileRecord> read_session_profile_row(const kit::sqlite::Statement& row);
kit::sqlite::Result<ProxyRecord> read_proxy_row(const kit::sqlite::Statement& row);

// Every row of a prepared profile query, decoded in query order; a step or
// decoding failure ends with "Could not read browser profile: …" or "Could
// not read profile: …".
Result<std::vector<BrowserProfileRecord>> read_browser_profile_rows(kit::sqlite::Statement& query);
Result<std::vector<SessionProfileRecord>> read_session_profile_rows(kit::sqlite::Statement& query);

}  // namespace ilvo::models::agent

template <>
inline constexpr auto kit::json::record<ilvo::models::agent::BrowserSessionRecord> = [] {
  using namespace kit::json;
  using ilvo::models::agent::BrowserSessionRecord;
  // The array form follows the key table: id, group_id, name, created_at.
  return Record{"BrowserSessionRecord", field("id", &BrowserSessionRecord::id),
                field("group_id", &BrowserSessionRecord::group_id),
                optional("name", &BrowserSessionRecord::name, trailing),
                field("created_at", &BrowserSessionRecord::created_at)};
}();
