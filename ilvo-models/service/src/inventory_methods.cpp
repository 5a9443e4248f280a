/*
 * Decides which folders a request works on and lists the models found there. Both list methods get
 * their store from request_model_store, which the installs use too, so listing and installing
 * agree on where a model lives. The inventory, narrowed to one model when the params name it, is
 * then returned as JSON.
 */
#include "brask/config/model_inventory.h"
#include "brask/models_service/methods.h"
#include "kit/json/json.h"

namespace brask::models_service {
namespace {

// The view points into the params, which must outlive its use. A "modelId" that is not a string
// counts as absent.
std::optional<std::string_view> listed_model(const kit::json::Value& params) {
  const auto* model = string_param(params, "modelId");
  return model ? std::optional<std::string_view>(*model) : std::nullopt;
}

ServiceResult<kit::json::Value> inventory_value(config::ConfigResult<config::Inventory> inventory) {
  if (!inventory) return std::unexpected(service_error(inventory.error()));
  return kit::json::to_value(*inventory);
}

}  // namespace

ServiceResult<config::ModelStore> request_model_store(const ModelsService& service, ModelFamily,
                                                      const kit::json::Value& params) {
  // Both families keep their files the same way; the family only picks the
  // catalog later.
  auto directory = download_directory(params);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // A chosen folder stands alone, so the remembered locations are not even loaded.
  if (*directory) return config::ModelStore(std::move(**directory));
  // Loaded for each request, so a folder remembered by an earlier install is seen without
  // restarting the agent.
  auto remembered = service.locations.load();
  if (!remembered) return std::unexpected(service_error(remembered.error()));
  return config::ModelStore(service.models_directory, std::move(*remembered));
}

ServiceResult<kit::json::Value> list_local_models_method(const MethodCall& call) {
  auto store = request_model_store(call.service, ModelFamily::local, call.params);
  if (!store) return std::unexpected(std::move(store.error()));
  return inventory_value(local::models::list_local_models(*store, listed_model(call.params)));
}

ServiceResult<kit::json::Value> list_decision_models_method(const MethodCall& call) {
  auto store = request_model_store(call.service, ModelFamily::decision, call.params);
  if (!store) return std::unexpected(std::move(store.error()));
  return inventory_value(decision::local::list_decision_models(*store, listed_model(call.params)));
}

}  // namespace brask::models_service
