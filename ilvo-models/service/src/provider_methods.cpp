// The providers.* methods: thin adapters over the registry store. Each
// parses what it needs before any storage is opened.
#include "brask/models_service/methods.h"
#include "kit/json/json.h"

namespace brask::models_service {
namespace {

// Params that lack the key and params that hold an unreadable value fail with different texts: the
// first names the field, the second carries the JSON reader's message. A key present with null
// counts as found and is left to the reader for T.
template <class T>
ServiceResult<T> required(const kit::json::Value& params, std::string_view key) {
  const auto* value = params.find(key);
  if (!value) return std::unexpected(ServiceError{"missing field `" + std::string(key) + "`"});
  auto read = kit::json::from_value<T>(*value);
  if (!read) return std::unexpected(ServiceError{read.error().to_string()});
  return std::move(*read);
}

// The two overloads differ only in the error they accept. A ServiceResult error is already in the
// reply's form and passes through unchanged, while the ConfigResult overload below must translate
// its error with service_error first.
ServiceResult<kit::json::Value> registry_value(ServiceResult<config::Registry> registry) {
  if (!registry) return std::unexpected(std::move(registry.error()));
  return kit::json::to_value(*registry);
}

ServiceResult<kit::json::Value> registry_value(config::ConfigResult<config::Registry> registry) {
  if (!registry) return std::unexpected(service_error(registry.error()));
  return kit::json::to_value(*registry);
}

}  // namespace

// The registry is read before the directories, so its error is the one reported when both would
// fail. The directories replace model_directories in the loaded copy only; nothing is written
// back.
ServiceResult<kit::json::Value> list_providers_method(const MethodCall& call) {
  auto registry = call.service.registry.load();
  if (!registry) return std::unexpected(service_error(registry.error()));
  auto directories = call.service.locations.load();
  if (!directories) return std::unexpected(service_error(directories.error()));
  registry->model_directories = std::move(*directories);
  return kit::json::to_value(*registry);
}

ServiceResult<kit::json::Value> save_provider_method(const MethodCall& call) {
  auto connection = required<config::Connection>(call.params, "connection");
  if (!connection) return std::unexpected(std::move(connection.error()));
  // A null pointer here becomes nullopt below, so a missing key is not passed on as empty text.
  const auto* key = string_param(call.params, "apiKey");
  const auto* make_default = call.params.find("makeDefault");
  // Only the JSON boolean true makes the provider the default; "true" or 1 counts as false without
  // an error. The tests must keep this order, since as_bool is reached only for a boolean that
  // exists.
  return registry_value(call.service.save(*connection, key ? std::optional<std::string_view>(*key) : std::nullopt,
                                          make_default && make_default->is_bool() && make_default->as_bool()));
}

ServiceResult<kit::json::Value> remove_provider_method(const MethodCall& call) {
  auto id = required<kit::uuid::Uuid>(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return registry_value(call.service.remove(*id));
}

ServiceResult<kit::json::Value> default_provider_method(const MethodCall& call) {
  auto id = required<kit::uuid::Uuid>(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return registry_value(call.service.registry.set_default(*id));
}

// The params go on whole because import_providers measures them and reads `providers` itself.
ServiceResult<kit::json::Value> import_providers_method(const MethodCall& call) {
  return registry_value(call.service.import_providers(call.params));
}

ServiceResult<kit::json::Value> migrate_providers_method(const MethodCall& call) {
  // The size is that of the params written out again, not of the request line as received. A text
  // exactly at the limit passes, and a larger one is refused before it is read into a request.
  if (kit::json::to_text(call.params).size() > migration_byte_limit)
    return std::unexpected(ServiceError{"The migration must be no larger than 1 MB."});
  auto request = kit::json::from_value<config::MigrationRequest>(call.params);
  if (!request) return std::unexpected(ServiceError{request.error().to_string()});
  auto result = call.service.registry.migrate(*request, call.service.credentials);
  if (!result) return std::unexpected(service_error(result.error()));
  return kit::json::to_value(*result);
}

ServiceResult<kit::json::Value> migration_status_method(const MethodCall& call) {
  const auto* id = string_param(call.params, "migrationId");
  if (!id) return std::unexpected(ServiceError{"A migration identity is required."});
  auto result = call.service.registry.migration_result(*id);
  if (!result) return std::unexpected(service_error(result.error()));
  kit::json::Object out;
  // The outer result tells whether the lookup worked, the inner one whether a migration was found.
  // An id without a result is therefore a success whose `migration` member holds a default Value.
  out.insert_or_assign("migration", *result ? kit::json::to_value(**result) : kit::json::Value());
  return kit::json::Value(std::move(out));
}

}  // namespace brask::models_service
