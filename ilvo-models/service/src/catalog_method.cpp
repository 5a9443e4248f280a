// models.list: the model catalog of a stored, default or edited connection.
#include <algorithm>

#include "brask/config/model_inventory.h"
#include "brask/models_service/methods.h"
#include "brask/provider/model_catalog.h"
#include "kit/json/json.h"

namespace brask::models_service {
namespace {

// An object under "connection" wins and is decoded as it stands, so edits not yet saved can be
// tried. Any other value there, such as null or a string, is passed over and the registry is
// asked, with no selector when "connectionId" is not a string. The caller must validate the
// result.
ServiceResult<config::Connection> chosen_connection(const MethodCall& call) {
  if (const auto* given = call.params.find("connection"); given && given->is_object()) {
    auto connection = kit::json::from_value<config::Connection>(*given);
    if (!connection) return std::unexpected(ServiceError{connection.error().to_string()});
    return std::move(*connection);
  }
  const auto* selector = string_param(call.params, "connectionId");
  auto found = call.service.registry.find(selector ? std::optional<std::string_view>(*selector) : std::nullopt);
  if (!found) return std::unexpected(service_error(found.error()));
  return std::move(*found);
}

// Brask and Tarnel connections list what is installed, in inventory order.
ServiceResult<kit::json::Value> installed_models(const MethodCall& call, config::ProviderKind kind) {
  auto remembered = call.service.locations.load();
  if (!remembered) return std::unexpected(service_error(remembered.error()));
  const config::ModelStore store(call.service.models_directory, std::move(*remembered));
  // The store carries the remembered folders, so models installed outside the models directory are
  // looked for as well.
  auto inventory = kind == config::ProviderKind::brask
                       ? config::ConfigResult<config::Inventory>(local::models::list_local_models(store))
                       : decision::local::list_decision_models(store, std::nullopt);
  if (!inventory) return std::unexpected(service_error(inventory.error()));
  std::vector<provider::Model> models;
  for (const auto& record : inventory->models) {
    // The inventory also holds models that are not installed; these are skipped. Only the id and
    // name are filled in.
    if (record.installed) models.push_back({record.id, record.name, {}, {}});
  }
  kit::json::Object out;
  out.insert_or_assign("models", kit::json::to_value(models));
  return kit::json::Value(std::move(out));
}

}  // namespace

// The steps run from cheap to costly: choose the connection, validate it, answer local kinds from
// the inventory, settle the key, and only then ask the provider.
ServiceResult<kit::json::Value> list_provider_models_method(const MethodCall& call) {
  auto connection = chosen_connection(call);
  if (!connection) return std::unexpected(std::move(connection.error()));
  std::optional<std::string> key;
  // An empty "apiKey" counts as none given, so the stored key is still looked up below.
  if (const auto* offered = string_param(call.params, "apiKey"); offered && !offered->empty()) key = *offered;
  // Validation comes before the kind is acted on. Local kinds leave on the next line, before any
  // key is looked up.
  if (auto valid = connection->validate(); !valid) return std::unexpected(service_error(valid.error()));
  if (config::is_local_kind(connection->provider)) return installed_models(call, connection->provider);

  if (!key) {
    auto registry = call.service.registry.load();
    if (!registry) return std::unexpected(service_error(registry.error()));
    const auto stored = std::ranges::find(registry->connections, connection->id, &config::Connection::id);
    // A stored key is read only for a connection the registry holds with
    // the same target: a key left behind by a failed save or migration must
    // not reach whatever endpoint a request names.
    if (stored != registry->connections.end()) {
      // For example, a stored connection sent back with another endpoint and no "apiKey" is
      // refused here, while the same request with a key skips this whole block and goes ahead.
      if (!config::has_same_target(*stored, *connection))
        return std::unexpected(ServiceError{"Enter a key again when changing the provider or endpoint."});
      auto read = call.service.credentials.key(connection->id);
      if (!read) return std::unexpected(service_error(read.error()));
      key = std::move(*read);
    }
  }
  // A connection the registry does not hold arrives here without a key. Kinds that can work
  // without one go on; the others stop before the provider is asked.
  if (!key && config::is_key_required_kind(connection->provider))
    return std::unexpected(ServiceError{"Add an API key for " + connection->name + " in Providers."});

  // The stop token is handed on because the agent's "cancel" joins this task and waits until it
  // returns.
  auto models = provider::list_provider_models(*connection, key, call.stop);
  if (!models) return std::unexpected(ServiceError{models.error().to_string()});
  kit::json::Object out;
  out.insert_or_assign("models", kit::json::to_value(*models));
  return kit::json::Value(std::move(out));
}

}  // namespace brask::models_service
