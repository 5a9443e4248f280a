// Migration of an earlier configuration's providers into the registry, in
// one transaction recorded under the caller's migration id.
#include <algorithm>
#include <set>

#include "brask/config/registry_store.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"
#include "registry_transaction.h"

namespace brask::config {
namespace {

ConfigError invalid(std::string message) { return ConfigError{ConfigError::Kind::invalid, std::move(message), {}}; }

ConfigResult<void> check_migration_id(std::string_view id) {
  // The limit counts bytes of the untrimmed id, and an id of only whitespace is refused. Trimming
  // is not applied to the id itself, so "a" and "a " name two different migrations.
  if (id.size() > 200 || kit::text::trim(id).empty())
    return std::unexpected(invalid("A migration identity of at most 200 bytes is required."));
  return {};
}

// Accepts 1 to 200 ASCII letters, digits, hyphens and dots: "com.example.app" passes, "my app"
// fails on the space.
bool usable_service(std::string_view service) {
  if (service.empty() || service.size() > 200) return false;
  return std::ranges::all_of(service, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The pointer goes into the connections vector, so it must not be used after a push_back or an
// erase.
Connection* by_id(Registry& registry, const kit::uuid::Uuid& id) {
  const auto it = std::ranges::find(registry.connections, id, &Connection::id);
  return it == registry.connections.end() ? nullptr : &*it;
}

// Steps after the recorded-result look-up, on the open transaction.
ConfigResult<MigrationResult> run_migration(kit::sqlite::Connection& db, const MigrationRequest& request,
                                            const CredentialStore& credentials) {
  auto registry = read_registry(db);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Ids stored before this run. The default step uses them to leave the model of an older
  // connection alone.
  std::set<kit::uuid::Uuid> pre_existing;
  for (const auto& c : registry->connections) pre_existing.insert(c.id);
  std::set<kit::uuid::Uuid> seen;
  // Maps each incoming provider id to the registry id that now stands for it. The two differ when
  // the registry already had the same target under another id.
  std::map<kit::uuid::Uuid, kit::uuid::Uuid> mapped;

  for (const auto& item : request.providers) {
    const Connection& provider = item.connection;
    if (auto valid = provider.validate(); !valid) return std::unexpected(valid.error());
    // Has to come before the registry look-up: a first copy may already have been added to the
    // registry, and a second would then pass as a stored connection.
    if (!seen.insert(provider.id).second) return std::unexpected(invalid("Duplicate provider identity in migration."));
    // Local kinds may not carry a credential reference. The whole list passes this test before the
    // first key is copied, as copying starts only after this loop.
    if (item.credential_source &&
        (is_local_kind(provider.provider) || !usable_service(item.credential_source->service)))
      return std::unexpected(invalid("Invalid provider credential reference."));
    // A known id must still mean the same target. The stored connection then stays as it is, and
    // the incoming name and model are not taken over.
    if (const Connection* stored = by_id(*registry, provider.id)) {
      if (!has_same_target(*stored, provider))
        return std::unexpected(invalid("A migrated provider identity is already used by a different endpoint."));
      mapped[provider.id] = provider.id;
      continue;
    }
    // If incoming B has the target of stored A, B maps to A and no row is added. The search also
    // covers rows added earlier in this loop, so two incoming providers with one target collapse
    // into the first.
    const auto same =
        std::ranges::find_if(registry->connections, [&](const Connection& c) { return has_same_target(c, provider); });
    if (same != registry->connections.end()) {
      mapped[provider.id] = same->id;
      continue;
    }
    // Only a provider that is really new gets this far. Those mapped above keep the registry's
    // name, so their own names cannot clash.
    for (const auto& c : registry->connections) {
      if (same_name_ignoring_ascii_case(c.name, provider.name))
        return std::unexpected(
            invalid("A different provider named " + provider.name + " already exists. Rename it before migrating."));
    }
    registry->connections.push_back(provider);
    mapped[provider.id] = provider.id;
  }

  if (request.default_connection_id) {
    // The request names its default by incoming id, which must belong to one of its providers. The
    // mapped id is in the registry in each case, so the look-up below cannot give null.
    const auto it = mapped.find(*request.default_connection_id);
    if (it == mapped.end()) return std::unexpected(invalid("The migration default provider is missing."));
    Connection* chosen = by_id(*registry, it->second);
    if (!is_llm_kind(chosen->provider))
      return std::unexpected(invalid("Only an LLM provider can be the migrated default."));
    // A default that is already set wins over the migrated one.
    if (!registry->default_connection_id) {
      registry->default_connection_id = chosen->id;
      // This matters when incoming providers collapsed. If A with model x and B with model y share
      // an endpoint and B is the default, only A was added, and it takes model y here.
      if (!pre_existing.contains(chosen->id)) {
        const auto named = std::ranges::find_if(request.providers, [&](const MigrationItem& i) {
          return i.connection.id == *request.default_connection_id;
        });
        chosen->model_id = named->connection.model_id;
      }
    }
  }
  // With no default from the registry or the request, the first LLM connection in registry order
  // is used. If there is none, the default stays empty.
  if (!registry->default_connection_id) {
    const auto llm =
        std::ranges::find_if(registry->connections, [](const Connection& c) { return is_llm_kind(c.provider); });
    if (llm != registry->connections.end()) registry->default_connection_id = llm->id;
  }

  // Keys are copied only after the checks above have passed, because a database rollback does not
  // undo a write to the secret store. A rerun finds a key already copied and skips it.
  for (const auto& item : request.providers) {
    if (!item.credential_source) continue;
    const auto target = mapped.at(item.connection.id);
    auto present = credentials.key(target);
    if (!present) return std::unexpected(std::move(present.error()));
    // A key already held for the target is never overwritten. When several providers map to one
    // target, the first that yields a key supplies it.
    if (*present) continue;
    auto source = credentials.with_service(item.credential_source->service);
    if (!source) return std::unexpected(std::move(source.error()));
    auto found = source->key(item.credential_source->account);
    if (!found) return std::unexpected(std::move(found.error()));
    // A source without a key is no error; the connection is migrated without one.
    if (!*found) continue;
    if (auto written = credentials.set_key(target, **found); !written)
      return std::unexpected(std::move(written.error()));
  }

  // The registry rows and the id mapping are written on the same transaction, so a recorded
  // migration id implies that its connections were saved too.
  if (auto written = write_registry(db, *registry); !written) return std::unexpected(std::move(written.error()));
  MigrationResult result;
  for (const auto& [from, to] : mapped) result.connection_ids.emplace(from.to_string(), to.to_string());
  auto recorded =
      db.execute("INSERT INTO provider_migrations VALUES (?1, ?2)", request.migration_id, kit::json::to_text(result));
  if (!recorded) return std::unexpected(storage_error(recorded.error()));
  return result;
}

}  // namespace

// Has three outcomes: an error, an empty optional when the id was never recorded, or the stored
// mapping. A payload that does not parse is an error, so it cannot pass for a migration that has
// yet to run.
ConfigResult<std::optional<MigrationResult>> read_migration(kit::sqlite::Connection& db,
                                                            std::string_view migration_id) {
  auto payload = db.query_one<std::string>("SELECT payload FROM provider_migrations WHERE id = ?1", migration_id);
  if (!payload) return std::unexpected(storage_error(payload.error()));
  if (!*payload) return std::nullopt;
  auto result = kit::json::from_text<MigrationResult>(**payload);
  if (!result)
    return std::unexpected(ConfigError{ConfigError::Kind::invalid, "Could not read the provider migration mapping.",
                                       result.error().to_string()});
  return std::move(*result);
}

ConfigResult<MigrationResult> RegistryStore::migrate(const MigrationRequest& request,
                                                     const CredentialStore& credentials) const {
  if (auto checked = check_migration_id(request.migration_id); !checked) return std::unexpected(checked.error());
  return in_registry_transaction<MigrationResult>(*storage_,
                                                  [&](kit::sqlite::Connection& db) -> ConfigResult<MigrationResult> {
                                                    auto recorded = read_migration(db, request.migration_id);
                                                    if (!recorded) return std::unexpected(std::move(recorded.error()));
                                                    // A recorded id returns its stored mapping and the
                                                    // rest of the request is ignored, so repeating a
                                                    // call changes neither the registry nor the keys.
                                                    if (*recorded) return std::move(**recorded);
                                                    return run_migration(db, request, credentials);
                                                  });
}

ConfigResult<std::optional<MigrationResult>> RegistryStore::migration_result(std::string_view migration_id) const {
  if (auto checked = check_migration_id(migration_id); !checked) return std::unexpected(checked.error());
  return in_registry_transaction<std::optional<MigrationResult>>(
      *storage_, [&](kit::sqlite::Connection& db) { return read_migration(db, migration_id); });
}

}  // namespace brask::config
