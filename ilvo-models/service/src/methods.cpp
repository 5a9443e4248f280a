/*
 * Finds the row whose name equals the requested method and calls its function with the request
 * packed into a MethodCall. An unknown name gives an empty optional rather than an error; the
 * agent's required_result turns that into the unknown method message.
 */
#include "brask/models_service/methods.h"

#include <algorithm>
#include <array>

namespace brask::models_service {
namespace {

// Names must be unique, since the lookup stops at the first match. A slow method should not be
// named under "providers.", where it would hold up the reading of further requests.
constexpr std::array method_table{
    Method{"models.list", list_provider_models_method},    Method{"providers.list", list_providers_method},
    Method{"providers.save", save_provider_method},        Method{"providers.remove", remove_provider_method},
    Method{"providers.default", default_provider_method},  Method{"providers.import", import_providers_method},
    Method{"providers.migrate", migrate_providers_method}, Method{"providers.migrationStatus", migration_status_method},
    Method{"localModels.list", list_local_models_method},  Method{"decisionModels.list", list_decision_models_method},
};

}  // namespace

std::span<const Method> methods() { return method_table; }

const std::string* string_param(const kit::json::Value& params, std::string_view key) {
  // The result points into params and is valid only as long as they are.
  const auto* value = params.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

ServiceResult<std::optional<kit::json::Value>> handle_models_request(std::string_view method,
                                                                     const ModelsService& service,
                                                                     const kit::json::Value& params,
                                                                     std::stop_token stop, std::string_view id,
                                                                     OutputQueue& output) {
  const auto rows = methods();
  const auto row = std::ranges::find(rows, method, &Method::name);
  if (row == rows.end()) return std::nullopt;
  // The MethodCall is a temporary made of references and views, so a function must not keep it
  // beyond its return.
  auto value = row->run(MethodCall{service, params, std::move(stop), id, output});
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

}  // namespace brask::models_service
