/*
 * Answers which models a provider offers, choosing the source by provider kind. Two kinds return
 * rows that need no listing request, ilvo reads the installed models of the local store, and the
 * rest go through a provider listing that is filtered, graded and sorted. Failures carry the
 * provider kind, so that the message can name it.
 */
#include "ilvo/host/model_discovery.h"

#include "ilvo/host/model_filters.h"
#include "ilvo/host/model_listing.h"
#include "ilvo/host/readiness.h"
#include "ilvo/host/supported_models.h"

namespace ilvo::host {

std::vector<DiscoveredModel> classify_discovered_models(ProviderKind kind,
                                                        const std::vector<brask::provider::Model>& found) {
  std::vector<DiscoveredModel> out;
  for (const auto& model : found) {
    // A listing that does not state tool support counts as having none here. On openrouter that
    // drops the model, while elsewhere it is kept and reported as unknown, not unsupported.
    const bool tools = model.supports_tools.value_or(false);
    if (!is_ilvo_candidate_model(kind, model.id)) continue;
    if (kind == ProviderKind::openrouter && !tools) continue;
    DiscoveredModel discovered{model.id, model.display_name, model.created_at, ModelVerification::unverified,
                               tools ? CapabilitySupport::supported : CapabilitySupport::unknown};
    // Being on the verified list outranks the listing, so tool support is set even when the
    // listing did not state it. An openrouter model that reaches the other branch has already
    // passed the tools check, which is why it can be called compatible.
    if (is_ilvo_verified_model(kind, model.id)) {
      discovered.verification = ModelVerification::verified;
      discovered.supports_tools = CapabilitySupport::supported;
    } else if (kind == ProviderKind::openrouter) {
      discovered.verification = ModelVerification::compatible;
    }
    out.push_back(std::move(discovered));
  }
  return out;
}

DiscoveryResult discover_models(ProviderKind kind, std::optional<std::string> api_key,
                                std::optional<std::string> base_url, std::stop_token stop,
                                const DiscoverySettings& settings) {
  switch (kind) {
    case ProviderKind::qeth:
      return qeth::models();
    case ProviderKind::tarnel:
      return decision_local::models();
    case ProviderKind::ilvo: {
      auto store = model_store(settings.stores.env, settings.stores.load_registry);
      if (!store) return std::unexpected(ModelDiscoveryError{ModelDiscoveryError::Kind::load, kind, store.error()});
      return installed_models(*list_local_models(*store).find("models"), CapabilitySupport::unknown);
    }
    default:
      break;
  }
  ListingSettings listing;
  listing.page_timeout = settings.flow.provider_request_timeout;
  listing.connect_timeout = settings.flow.provider_connect_timeout;
  auto listed = list_provider_models(connection(kind, std::move(base_url), ""), api_key, stop, listing);
  if (!listed)
    return std::unexpected(ModelDiscoveryError{ModelDiscoveryError::Kind::configure, kind, listed.error().message()});
  auto models = classify_discovered_models(kind, *listed);
  sort_discovered_models(models);
  return models;
}

}  // namespace ilvo::host
