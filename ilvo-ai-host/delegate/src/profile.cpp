/*
 * Builds stored decision profiles from the configured connections and reads them back. Both
 * directions use the same JSON form, and connections of other provider kinds are left out.
 */
#include "ilvo/host/delegate/profile.h"

#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::host::delegate {

DecisionProfiles decision_providers(const brask::config::Registry& registry,
                                    const std::optional<std::string>& keychain_service) {
  DecisionProfiles profiles;
  for (const auto& connection : registry.connections) {
    DecisionProfile profile;
    if (connection.provider == brask::config::ProviderKind::qeth) {
      profile.kind = ProviderKind::qeth;
      // Only this kind gets a keychain entry; the connection id serves as the account name.
      profile.credential_service = keychain_service;
      profile.credential_account = connection.id.to_string();
    } else if (connection.provider == brask::config::ProviderKind::tarnel) {
      profile.kind = ProviderKind::tarnel;
    } else {
      continue;
    }
    profile.model = connection.model_id;
    // A blank URL counts as unset.
    if (connection.base_url && !kit::text::trim(*connection.base_url).empty()) profile.base_url = connection.base_url;
    // Keyed by connection name, so a later connection with the same name replaces the earlier one.
    profiles.insert_or_assign(connection.name, kit::json::to_value(profile));
  }
  return profiles;
}

std::optional<DecisionProfile> read_profile(const kit::json::Value& stored) {
  auto profile = kit::json::from_value<DecisionProfile>(stored);
  // Unreadable JSON and an unsupported kind give the same empty result.
  if (!profile || !is_decision_provider(profile->kind)) return std::nullopt;
  return std::move(*profile);
}

}  // namespace ilvo::host::delegate
