// Which models a connection offers: the provider's model-list endpoint page
// by page, the installed catalog models for the two kinds that run here, or
// the one model of a fixed-model service. Also the answers for the decision
// kinds, which take no part in chat discovery or the tool-call probe.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "brask/config/connection.h"
#include "brask/config/error.h"
#include "brask/config/model_store.h"
#include "brask/provider/error.h"
#include "brask/provider/model_catalog.h"
#include "ilvo/host/flow_settings.h"
#include "ilvo/host/output_records.h"
#include "kit/json/value.h"

namespace ilvo::host {

class ModelListingError {
 public:
  struct MissingKey {
    std::string connection_name;
  };
  using Cause = std::variant<brask::config::ConfigError, brask::provider::Error, MissingKey>;

  explicit ModelListingError(Cause cause) : cause_(std::move(cause)) {}

  const Cause& cause() const { return cause_; }
  // The failure's own message, without what caused it.
  std::string message() const;
  // The message and its cause.
  std::string to_string() const;

 private:
  Cause cause_;
};

struct ListingSettings {
  std::chrono::milliseconds page_timeout = FlowSettings{}.provider_request_timeout;
  std::chrono::milliseconds connect_timeout = FlowSettings{}.provider_connect_timeout;
  std::optional<std::string> ca_bundle;  // tests' own trust
  // Where the local and decision model stores come from; unset:
  // `ModelStore::configured`.
  std::function<brask::config::ConfigResult<brask::config::ModelStore>()> model_store;
};

// The models of one connection: ascending id order for the kinds asked over
// HTTP, catalog order (installed models only) for "brask" and "tarnel". An
// empty key counts as none. Models gathered before a failure are dropped.
std::expected<std::vector<brask::provider::Model>, ModelListingError> list_provider_models(
    const brask::config::Connection& connection, const std::optional<std::string>& api_key, std::stop_token stop = {},
    const ListingSettings& settings = {});

// The inventory of the local language-model catalog against `store`, as the
// JSON object {"models": [...]}: every row, installed or not.
kit::json::Value list_local_models(const brask::config::ModelStore& store);

// The installed-model rule: each entry of an inventory's `models` array whose
// `installed` is the JSON value true, in order, with no creation time,
// unverified, and `supports_tools` as given. Anything else is skipped.
std::vector<DiscoveredModel> installed_models(const kit::json::Value& models, CapabilitySupport supports_tools);

namespace qeth {
// The one Qeth model, as discovery lists it.
std::vector<DiscoveredModel> models();
// The probe answer for a decision connection (qeth or tarnel): unsupported,
// with no provider contacted.
ProbeModelReport probe_result(const brask::config::Connection& connection);
}  // namespace qeth

namespace decision_local {
// Every row of the decision model catalog, installed or not, in catalog order.
std::vector<DiscoveredModel> models();
}  // namespace decision_local

}  // namespace ilvo::host
