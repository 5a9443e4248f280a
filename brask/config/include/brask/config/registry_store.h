// The provider registry: the connections (table `providers`, one compact
// JSON payload per row in list order), the default chat connection (the one
// row of `registry`) and the record of finished migrations
// (`provider_migrations`), in whatever database a ProviderStorage opens.
//
// Every operation opens its own connection, takes the write lock at once
// ("BEGIN IMMEDIATE", reads included, so registry operations never
// interleave), reads the registry afresh, and writes it back whole. Any
// failure rolls the transaction back. API keys live in the secret store,
// which is not transactional: a key written or deleted by an operation that
// then fails stays written or deleted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/connection.h"
#include "brask/config/credentials.h"
#include "brask/config/error.h"
#include "brask/config/provider_storage.h"
#include "kit/json/record.h"
#include "kit/sqlite/sqlite.h"
#include "kit/uuid/uuid.h"

namespace brask::config {

// Kind classes.
bool is_decision_kind(ProviderKind kind);  // openai-decisions, qeth, tarnel
inline bool is_llm_kind(ProviderKind kind) { return !is_decision_kind(kind); }
bool is_local_kind(ProviderKind kind);         // brask, tarnel: no key, same target = same model
bool is_key_required_kind(ProviderKind kind);  // openai, openai-decisions, openrouter, anthropic, gemini, qeth

// Same kind, and the same model (local kinds) or the same effective
// endpoint (every other kind), compared byte for byte.
bool has_same_target(const Connection& a, const Connection& b);

// Names compared with ASCII letters folded; every other byte must match.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b);

// Where an earlier configuration kept a provider's key.
struct CredentialSource {
  std::string service;
  kit::uuid::Uuid account;
};

struct MigrationItem {
  Connection connection;  // its id is the provider's identity in the earlier configuration
  std::optional<CredentialSource> credential_source;
};

struct MigrationRequest {
  std::string migration_id;
  std::vector<MigrationItem> providers;
  std::optional<kit::uuid::Uuid> default_connection_id;
};

// Each migrated provider id to the registry connection that serves it
// (UUID texts).
struct MigrationResult {
  std::map<std::string, std::string> connection_ids;

  friend bool operator==(const MigrationResult&, const MigrationResult&) = default;
};

// One connection of an import, with its key when one is given.
struct ImportItem {
  Connection connection;
  std::optional<std::string> api_key;
};

struct ImportConfiguration {
  std::vector<ImportItem> providers;
};

// The registry as stored: version 1, connections in position order, the
// default, no model directories. Payloads must read as connections whose id
// is their row's id and that pass validation.
ConfigResult<Registry> read_registry(kit::sqlite::Connection& db);
// Replaces every stored row (positions from 0) and the default. A default
// that names no LLM connection fails before anything is written.
ConfigResult<void> write_registry(kit::sqlite::Connection& db, const Registry& registry);
// The recorded result of a migration, none when there is none.
ConfigResult<std::optional<MigrationResult>> read_migration(kit::sqlite::Connection& db, std::string_view migration_id);

class RegistryStore {
 public:
  explicit RegistryStore(std::shared_ptr<const ProviderStorage> storage) : storage_(std::move(storage)) {}

  ConfigResult<Registry> load() const;

  // The first connection whose id is the selector read as a UUID or whose
  // name is the selector exactly; without one, the default connection.
  // Nothing found: "No provider selected. Add a connection in Models.".
  ConfigResult<Connection> find(std::optional<std::string_view> selector) const;

  // Adds the connection, or replaces the one with its id in place. The key
  // (already trimmed by the caller; empty means none) is written before the
  // registry is.
  ConfigResult<Registry> save(const Connection& connection, std::optional<std::string_view> key,
                              const CredentialStore& credentials, bool require_key, bool make_default) const;

  // Deletes the connection and (unless it is a local kind) its key.
  ConfigResult<Registry> remove(const kit::uuid::Uuid& id, const CredentialStore& credentials) const;

  ConfigResult<Registry> set_default(const kit::uuid::Uuid& id) const;

  // Brings an earlier configuration's providers in, in one transaction, and
  // records the result under the migration id; the same id again returns the
  // recorded result and changes nothing.
  ConfigResult<MigrationResult> migrate(const MigrationRequest& request, const CredentialStore& credentials) const;

  ConfigResult<std::optional<MigrationResult>> migration_result(std::string_view migration_id) const;

 private:
  std::shared_ptr<const ProviderStorage> storage_;
};

}  // namespace brask::config

template <>
inline constexpr auto kit::json::record<brask::config::CredentialSource> = [] {
  using namespace kit::json;
  using S = brask::config::CredentialSource;
  return Record{"CredentialSource", field("service", &S::service), field("account", &S::account)};
}();

template <>
inline constexpr auto kit::json::record<brask::config::MigrationItem> = [] {
  using namespace kit::json;
  using I = brask::config::MigrationItem;
  return Record{"MigrationItem", field("connection", &I::connection), field("credentialSource", &I::credential_source)};
}();

template <>
inline constexpr auto kit::json::record<brask::config::MigrationRequest> = [] {
  using namespace kit::json;
  using R = brask::config::MigrationRequest;
  return Record{"MigrationRequest", field("migrationId", &R::migration_id), field("providers", &R::providers),
                field("defaultConnectionId", &R::default_connection_id)};
}();

template <>
inline constexpr auto kit::json::record<brask::config::MigrationResult> = [] {
  using namespace kit::json;
  using R = brask::config::MigrationResult;
  return Record{"MigrationResult", field("connectionIds", &R::connection_ids)};
}();

template <>
inline constexpr auto kit::json::record<brask::config::ImportItem> = [] {
  using namespace kit::json;
  using I = brask::config::ImportItem;
  return Record{"ImportItem", field("connection", &I::connection), field("apiKey", &I::api_key)};
}();

template <>
inline constexpr auto kit::json::record<brask::config::ImportConfiguration> = [] {
  using namespace kit::json;
  using C = brask::config::ImportConfiguration;
  return Record{"ImportConfiguration", field("providers", &C::providers)};
}();
