/*
 * Lists the models behind a provider connection and turns local inventories and the decision
 * catalog into the host's model rows. A listing validates the connection first, then takes brask
 * and tarnel from the local model store and other providers from the provider catalog. Local
 * inventories pass through their JSON form, so that one filter, installed_models, decides what
 * counts as installed. Failures of a listing are wrapped in one error type holding one of three
 * causes.
 */
#include "ilvo/host/model_listing.h"

#include "brask/config/decision_models.h"
#include "brask/config/model_inventory.h"
#include "kit/json/json.h"
#include "kit/util/overloaded.h"

namespace ilvo::host {
namespace {

namespace config = brask::config;
using Kind = config::ProviderKind;

// Models of the inventory entries that are installed, as a listing has them.
std::vector<brask::provider::Model> listed_installed(const config::Inventory& inventory) {
  // The JSON value must contain a "models" member, since the result of find is dereferenced
  // directly. Only id and display name survive the trip; the other two fields stay nullopt, and
  // the tool support passed to the filter is not carried over.
  const auto value = kit::json::to_value(inventory);
  std::vector<brask::provider::Model> models;
  for (auto& found : installed_models(*value.find("models"), CapabilitySupport::unknown))
    models.push_back({std::move(found.id), std::move(found.display_name), std::nullopt, std::nullopt});
  return models;
}

}  // namespace

// Gives the bare message of the cause, which suits callers that add their own prefix, as model
// discovery does. A missing key reads the same here and in to_string.
std::string ModelListingError::message() const {
  return std::visit(
      kit::Overloaded{[](const config::ConfigError& e) { return e.message; },
                      [](const brask::provider::Error& e) { return e.message(); },
                      [](const MissingKey& k) { return "Supply an API key for " + k.connection_name + "."; }},
      cause_);
}

std::string ModelListingError::to_string() const {
  return std::visit(
      kit::Overloaded{[](const config::ConfigError& e) { return e.to_string(); },
                      [](const brask::provider::Error& e) { return e.to_string(); },
                      [](const MissingKey& k) { return "Supply an API key for " + k.connection_name + "."; }},
      cause_);
}

std::expected<std::vector<brask::provider::Model>, ModelListingError> list_provider_models(
    const config::Connection& connection, const std::optional<std::string>& api_key, std::stop_token stop,
    const ListingSettings& settings) {
  const auto failed = [](auto cause) { return std::unexpected(ModelListingError(std::move(cause))); };
  if (auto valid = connection.validate(); !valid) return failed(valid.error());
  // An empty key counts as no key, so "" fails the check below exactly as an absent key does.
  const std::optional<std::string> key = api_key && !api_key->empty() ? api_key : std::nullopt;
  switch (connection.provider) {
    case Kind::brask:
    case Kind::tarnel: {
      // A store factory in the settings takes precedence over the configured store, and it is
      // called only for these two local providers.
      auto store = settings.model_store ? settings.model_store() : config::ModelStore::configured();
      if (!store) return failed(store.error());
      if (connection.provider == Kind::brask) return listed_installed(brask::local::models::list_local_models(*store));
      auto inventory = brask::decision::local::list_decision_models(*store, std::nullopt);
      if (!inventory) return failed(inventory.error());
      return listed_installed(*inventory);
    }
    case Kind::openai:
    case Kind::openrouter:
    case Kind::anthropic:
    case Kind::gemini:
      // Fails before the catalog is asked, and names the connection so that the user knows which
      // key to supply.
      if (!key) return failed(ModelListingError::MissingKey{connection.name});
      break;
    // Other providers may be listed without a key, and the catalog call then receives nullopt.
    default:
      break;
  }
  brask::provider::CatalogSettings catalog{.page_timeout = settings.page_timeout,
                                           .connect_timeout = settings.connect_timeout,
                                           .ca_bundle = settings.ca_bundle,
                                           .empty_page_token_ends = true,
                                           .connect_cause = true,
                                           .size_limit_message = true};
  auto models = brask::provider::list_provider_models(connection, key, stop, catalog);
  if (!models) return failed(models.error());
  // Moves the list into the returned expected; returning *models as it stands would copy it.
  return std::move(*models);
}

kit::json::Value list_local_models(const config::ModelStore& store) {
  return kit::json::to_value(brask::local::models::list_local_models(store));
}

// Reads leniently: a value that is not an array gives an empty list, and an entry is skipped
// unless installed is the boolean true and both id and name are strings. Given a model "a" with
// installed true and a model "b" with installed false, only "a" comes back. The JSON is not asked
// about tool support; the caller's value is put on each row.
std::vector<DiscoveredModel> installed_models(const kit::json::Value& models, CapabilitySupport supports_tools) {
  std::vector<DiscoveredModel> out;
  const auto* entries = models.if_array();
  if (!entries) return out;
  for (const auto& entry : *entries) {
    const auto* installed = entry.find("installed");
    if (!installed || !installed->is_bool() || !installed->as_bool()) continue;
    const auto* id = entry.find("id");
    const auto* name = entry.find("name");
    if (!id || !id->is_string() || !name || !name->is_string()) continue;
    out.push_back({id->as_string(), name->as_string(), std::nullopt, ModelVerification::unverified, supports_tools});
  }
  return out;
}

namespace qeth {

std::vector<DiscoveredModel> models() {
  return {{"qeth-latest", "Qeth", std::nullopt, ModelVerification::unverified, CapabilitySupport::unsupported}};
}

// Builds a finished report without contacting a model. Any provider other than tarnel is reported
// as qeth, so callers should come here only for decision providers.
ProbeModelReport probe_result(const config::Connection& connection) {
  return {connection.provider == Kind::tarnel ? ProviderKind::tarnel : ProviderKind::qeth,
          connection.model_id,
          ProbeModelStatus::unsupported,
          false,
          std::nullopt,
          "Decision models use typed judgments. Validate them with a decision workflow instead of the chat/tool-call "
          "probe."};
}

}  // namespace qeth

namespace decision_local {

// Lists every catalog row, with no check for whether the model is installed.
std::vector<DiscoveredModel> models() {
  std::vector<DiscoveredModel> out;
  for (const auto& row : brask::decision::local::catalog())
    out.push_back({row.id, row.name, std::nullopt, ModelVerification::unverified, CapabilitySupport::unsupported});
  return out;
}

}  // namespace decision_local

}  // namespace ilvo::host
