/*
 * Loads the registry of model connections from the browser through the client, and picks one
 * connection by the default id, by its own id or by its name.
 */
#include "ilvo/host/registry.h"

#include "ilvo/client/client.h"
#include "kit/json/json.h"

namespace ilvo::host {

RegistryResult load_provider_registry(std::chrono::milliseconds timeout) {
  const auto client = client::host_client().with_timeout(timeout);
  auto reply = client.model_providers();
  if (!reply) return std::unexpected("Could not load Models from Ilvo: " + reply.error().to_string());
  // The browser's record is read loosely; the registry's own rules (kinds,
  // UUIDs) apply when its JSON form is read back.
  auto registry = kit::json::from_value<brask::config::Registry>(kit::json::to_value(reply->data));
  if (!registry) return std::unexpected("Invalid Models registry: " + registry.error().to_string());
  return std::move(*registry);
}

const brask::config::Connection* select_stored_connection(std::span<const brask::config::Connection> connections,
                                                          std::optional<std::string_view> reference,
                                                          const std::optional<kit::uuid::Uuid>& default_id) {
  // Without a reference only the default counts, and a default id that matches nothing gives null,
  // not the first connection. The result points into `connections`, which must outlive it.
  if (!reference) {
    if (!default_id) return nullptr;
    for (const auto& c : connections)
      if (c.id == *default_id) return &c;
    return nullptr;
  }
  // Id and name are tested in the same pass, so the earliest match of either sort wins, even when
  // a later connection has the reference as its id.
  const auto as_id = kit::uuid::Uuid::parse(*reference);
  for (const auto& c : connections)
    if ((as_id && c.id == *as_id) || c.name == *reference) return &c;
  return nullptr;
}

}  // namespace ilvo::host
