/*
 * Keeps provider keys in the platform secret store, under one service name with the connection's
 * UUID text as the account. create checks the service name once, and the other methods then rely
 * on it. Platform failures come back as ConfigError of kind keychain with the cause's text kept,
 * while a look-up that finds nothing is an empty optional, not an error.
 */
#include "brask/config/credentials.h"

#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace brask::config {

namespace {

ConfigError keychain_error(const char* message, const platform::SecretError& cause) {
  return ConfigError{ConfigError::Kind::keychain, message, cause.to_string()};
}

}  // namespace

ConfigResult<CredentialStore> CredentialStore::create(std::string service,
                                                      std::shared_ptr<platform::SecretStore> secrets) {
  // Trimming serves only this test. The name is kept as given, so surrounding spaces stay part of
  // it.
  if (kit::text::trim(service).empty())
    return std::unexpected(ConfigError{ConfigError::Kind::invalid, "A Keychain service name is required."});
  return CredentialStore(std::move(service), std::move(secrets));
}

ConfigResult<std::optional<std::string>> CredentialStore::key(const kit::uuid::Uuid& connection) const {
  auto found = secrets_->lookup(service_, connection.to_string());
  if (!found) return std::unexpected(keychain_error("Could not read the provider key from Keychain.", found.error()));
  if (!*found) return std::nullopt;
  if (!kit::text::is_valid_utf8(**found))
    return std::unexpected(
        ConfigError{ConfigError::Kind::keychain, "The provider key in Keychain is not valid UTF-8."});
  return std::move(*found);
}

ConfigResult<void> CredentialStore::set_key(const kit::uuid::Uuid& connection, std::string_view key) const {
  // An empty key succeeds without a write and leaves a key already stored in place; clearing one
  // takes delete_key.
  if (key.empty()) return {};
  if (auto r = secrets_->store(service_, connection.to_string(), key); !r)
    return std::unexpected(keychain_error("Could not save the provider key in Keychain.", r.error()));
  return {};
}

ConfigResult<void> CredentialStore::delete_key(const kit::uuid::Uuid& connection) const {
  if (auto r = secrets_->remove(service_, connection.to_string()); !r)
    return std::unexpected(keychain_error("Could not delete the provider key from Keychain.", r.error()));
  return {};
}

}  // namespace brask::config
