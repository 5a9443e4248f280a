// Proxy user names and passwords. They are never stored in the agent
// database: each proxy key has one secret-store item (service = the
// program's proxy-credential service, account = the key) whose secret is the
// record {"username": ..., "password": ...}, each a string or null.
//
// One store exists per process, with a cache in front of the secret store
// that fills on load and save and shrinks on delete; a change another process
// makes to an item is not seen while its key is cached. The cache lock is
// held only for map access, never during a secret-store call; two threads
// missing the same key may both read the item, the later result stays.
//
// Failures are Capture errors with fixed texts. A text names at most the key
// and a status number: never a user name or a password.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ilvo/models/error.h"
#include "kit/json/json.h"
#include "kit/sync/poisonable.h"
#include "platform/secret_store.h"

namespace ilvo::models::proxy {

struct ProxyCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

class ProxyCredentialStore {
 public:
  virtual ~ProxyCredentialStore() = default;
  // What is saved under `key`; empty strings read as absent.
  virtual Result<ProxyCredentials> load(std::string_view key) = 0;
  // Replaces what is saved under `key`.
  virtual Result<void> save(std::string_view key, const ProxyCredentials& credentials) = 0;
  // Removes what is saved under `key`; removing nothing succeeds.
  virtual Result<void> remove(std::string_view key) = 0;
};

// Status numbers in messages, as the platform's keychain reports them.
inline constexpr int keychain_item_not_found = -25300;
inline constexpr int keychain_not_available = -25291;

class SystemProxyCredentialStore final : public ProxyCredentialStore {
 public:
  SystemProxyCredentialStore(std::string service, std::shared_ptr<platform::SecretStore> secrets);

  Result<ProxyCredentials> load(std::string_view key) override;
  Result<void> save(std::string_view key, const ProxyCredentials& credentials) override;
  Result<void> remove(std::string_view key) override;

  const std::string& service() const { return service_; }

 private:
  friend struct CredentialStoreTestAccess;
  using Cache = std::map<std::string, ProxyCredentials, std::less<>>;

  std::string service_;
  std::shared_ptr<platform::SecretStore> secrets_;
  kit::sync::Poisonable<Cache> cache_;
};

// "<bundle identifier prefix>.<directory name>.proxy-credentials".
std::string proxy_credential_service(std::string_view directory_name);

// One store per registry, created on the first `open` under the registry's
// lock so that concurrent first openings make one store.
class ProxyCredentialRegistry {
 public:
  using Factory = std::function<Result<std::shared_ptr<ProxyCredentialStore>>()>;
  explicit ProxyCredentialRegistry(Factory factory);

  Result<std::shared_ptr<ProxyCredentialStore>> open();

 private:
  Factory factory_;
  kit::sync::Poisonable<std::shared_ptr<ProxyCredentialStore>> slot_;
};

// The process's store: the application-support directory name decides the
// service (its errors are returned unchanged), items live in the system
// secret store.
Result<std::shared_ptr<ProxyCredentialStore>> open_proxy_credential_store();

}  // namespace ilvo::models::proxy

template <>
inline constexpr auto kit::json::record<ilvo::models::proxy::ProxyCredentials> = [] {
  using namespace kit::json;
  using ilvo::models::proxy::ProxyCredentials;
  return Record{"ProxyCredentials", object_only, field("username", &ProxyCredentials::username),
                field("password", &ProxyCredentials::password)};
}();
