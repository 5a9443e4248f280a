// Provider settings of older proxy rows, turned into a ProxyProviderOptions.
//
// Before `provider_json` a proxy row kept `oxylabs_enabled`,
// `oxylabs_location_parameter`, `oxylabs_location_value` and
// `bright_data_json` in columns of their own. The legacy fields object is a
// JSON object with those setting names (plus the later Oxylabs ISP and MASQUE
// settings and `webshare`); the stored-row check rebuilds one from a stored
// configuration and folds it again to re-apply every rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ilvo/models/error.h"
#include "ilvo/models/proxy/provider_options.h"
#include "kit/json/value.h"

namespace ilvo::models::proxy {

struct LegacyProxyRow {
  std::int64_t id = 0;
  bool oxylabs_enabled = false;
  std::optional<std::string> location_parameter;
  std::optional<std::string> location_value;
  std::string bright_data_json = "{}";
};

struct ConvertedProxyRow {
  std::int64_t id = 0;
  std::string provider_json;
};

// The row's configuration as `provider_json` text. Failures carry
// "Could not migrate proxy <id> provider settings: " and the cause; callers
// pass them on unchanged. Location values are kept exactly as stored and the
// Bright Data values as read.
Result<ConvertedProxyRow> convert_legacy_proxy_row(const LegacyProxyRow& row);

// Folds a legacy fields object over an optional base configuration: a key
// missing from the object takes the base's value (or the default without a
// base); every rule is applied, the first failure wins.
Result<ProxyProviderOptions> provider_options_from_legacy_fields(const kit::json::Object& fields,
                                                                 const std::optional<ProxyProviderOptions>& base);

}  // namespace ilvo::models::proxy
