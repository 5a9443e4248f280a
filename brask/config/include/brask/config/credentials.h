// Provider API keys in the user's keyring (the stand-in for Keychain generic
// passwords): one item per connection, under the installation's service name
// and the connection id as lower-case hyphenated UUID text, its secret the
// key's UTF-8 bytes.
//
// A key never enters an error, a log line or a file: errors carry the secret
// store's words, never the secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brask/config/error.h"
#include "kit/uuid/uuid.h"
#include "platform/secret_store.h"

namespace brask::config {

class CredentialStore {
 public:
  // A service name that is empty or only white space fails with "A Keychain
  // service name is required."; otherwise it is kept unchanged.
  static ConfigResult<CredentialStore> create(
      std::string service, std::shared_ptr<platform::SecretStore> secrets = platform::system_secret_store());

  // The key of the connection: its text unchanged (not trimmed; empty
  // included), nullopt when the keyring holds no item for it. A keyring
  // failure fails with "Could not read the provider key from Keychain." (the
  // store's words as cause); a stored value that is not UTF-8 fails too.
  ConfigResult<std::optional<std::string>> key(const kit::uuid::Uuid& connection) const;

  // Adds the key, or replaces the stored one. An empty key does nothing.
  // Failure: "Could not save the provider key in Keychain.".
  ConfigResult<void> set_key(const kit::uuid::Uuid& connection, std::string_view key) const;

  // Deletes the key; a missing item is fine. Failure: "Could not delete the
  // provider key from Keychain.".
  ConfigResult<void> delete_key(const kit::uuid::Uuid& connection) const;

  const std::string& service() const { return service_; }

  // A store for another service over the same keyring (create's rules).
  ConfigResult<CredentialStore> with_service(std::string service) const { return create(std::move(service), secrets_); }

 private:
  CredentialStore(std::string service, std::shared_ptr<platform::SecretStore> secrets)
      : service_(std::move(service)), secrets_(std::move(secrets)) {}
  std::string service_;
  std::shared_ptr<platform::SecretStore> secrets_;
};

}  // namespace brask::config
