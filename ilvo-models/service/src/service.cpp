/*
 * Applies the service's own rules to provider changes before they reach the registry, and turns
 * configuration errors into service errors. Locations and registry work over one shared storage.
 * An import checks its whole list first and then sends each item through the same save path as a
 * single connection, so the rules there hold for both.
 */
#include "brask/models_service/agent.h"
#include "brask/models_service/methods.h"
#include "brask/models_service/storage.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace brask::models_service {
namespace {

// Shared so that a single save and an import refuse a local provider's key with the same words.
constexpr std::string_view no_local_key = "Brask local models do not use an API key.";

}  // namespace

// Without a storage the service falls back to IlvoModelsStorage. Locations and registry are built
// from the member, not from the moved-from parameter, so `storage` must stay declared before both
// of them in the class.
ModelsService::ModelsService(config::CredentialStore credentials_, std::filesystem::path models_directory_,
                             std::shared_ptr<const config::ProviderStorage> storage_)
    : credentials(std::move(credentials_)),
      models_directory(std::move(models_directory_)),
      storage(storage_ ? std::move(storage_) : std::make_shared<IlvoModelsStorage>()),
      locations(storage),
      registry(storage) {}

ServiceResult<config::Registry> ModelsService::save_connection(const config::Connection& connection,
                                                               std::optional<std::string_view> api_key,
                                                               bool make_default, bool require_key) const {
  // A key of blanks only, such as "  ", ends up as no key at all. This runs before the
  // local-provider check below, which therefore refuses only keys with real content.
  if (api_key) api_key = kit::text::trim(*api_key);
  if (api_key && api_key->empty()) api_key.reset();
  if (auto valid = connection.validate(); !valid) return std::unexpected(service_error(valid.error()));
  if (make_default && config::is_decision_kind(connection.provider))
    return std::unexpected(ServiceError{"Only an LLM provider can be the default chat provider."});
  if (api_key && config::is_local_kind(connection.provider))
    return std::unexpected(ServiceError{std::string(no_local_key)});
  auto saved = registry.save(connection, api_key, credentials, require_key, make_default);
  if (!saved) return std::unexpected(service_error(saved.error()));
  return std::move(*saved);
}

ServiceResult<config::Registry> ModelsService::remove(const kit::uuid::Uuid& id) const {
  auto removed = registry.remove(id, credentials);
  if (!removed) return std::unexpected(service_error(removed.error()));
  return std::move(*removed);
}

// A broken item found in the first loop refuses the import before anything is saved. A failure in
// the second loop stops there, and no step here undoes the saves already made.
ServiceResult<config::Registry> ModelsService::import_providers(const kit::json::Value& params) const {
  if (kit::json::to_text(params).size() > 1'048'576)
    return std::unexpected(ServiceError{"The configuration must be no larger than 1 MB."});
  const auto* providers = params.find("providers");
  // A missing `providers` member gets an empty error so that it joins the unreadable case; both
  // end in the same general message.
  auto items = providers ? kit::json::from_value<std::vector<config::ImportItem>>(*providers)
                         : std::unexpected(kit::json::Error{});
  if (!items) return std::unexpected(ServiceError{"Invalid provider import configuration."});
  for (const auto& item : *items) {
    if (auto valid = item.connection.validate(); !valid) return std::unexpected(service_error(valid.error()));
    if (item.api_key && !item.api_key->empty() && config::is_local_kind(item.connection.provider))
      return std::unexpected(ServiceError{std::string(no_local_key)});
  }
  // Loaded up front so that an empty list still returns a registry, and a failed load ends the
  // import before the first save.
  auto current = registry.load();
  if (!current) return std::unexpected(service_error(current.error()));
  std::size_t saved = 0;
  for (const auto& item : *items) {
    // Imported providers never ask to become the default, and a missing key is not required.
    auto next = save_connection(item.connection, item.api_key, false, false);
    // With three items and a failure on the second, `saved` is 1 and the message begins "Imported
    // 1 provider(s)."
    if (!next)
      return std::unexpected(ServiceError{"Imported " + std::to_string(saved) +
                                          " provider(s). Could not import the next provider: " + next.error().message});
    *current = std::move(*next);
    ++saved;
  }
  return std::move(*current);
}

}  // namespace brask::models_service
