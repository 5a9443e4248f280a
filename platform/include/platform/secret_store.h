// Secrets stored by the user's keyring: the Linux form of generic passwords
// kept under a service and an account name.
//
// One item form for every program: an item of the Secret Service whose
// attributes `service` and `account` are the two names and whose secret is
// the raw bytes, found whatever schema name (if any) it was stored under, so
// an item that `secret-tool store service S account A` made is found too.
//
// The store never asks the user anything: an item in a locked collection, or
// a locked or missing default collection when storing, is a failure, never
// an unlock or create dialog.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

struct SecretError {
  enum class Kind : std::uint8_t {
    unavailable,  // no Secret Service could be reached, or the library is missing
    locked,       // the item or the collection is locked
    failed,       // the service refused or failed the request
  };
  Kind kind = Kind::failed;
  std::string message;  // the service's or the library's own words

  std::string to_string() const { return message; }
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret's bytes, as stored (not necessarily UTF-8); nullopt when no
  // item carries these two attributes.
  virtual SecretResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;
  // Replaces the secret of the items carrying these attributes, or adds one
  // to the default collection when there is none.
  virtual SecretResult<void> store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the items carrying these attributes; false when there was none.
  virtual SecretResult<bool> remove(std::string_view service, std::string_view account) = 0;
};

// The user's Secret Service through libsecret, which is loaded on the first
// call (programs that never touch a secret never map it or its
// dependencies). Calls are serialised; the store lives for the process.
std::shared_ptr<SecretStore> system_secret_store();

// Secrets kept in memory, for tests of the callers. `fail_with` makes every
// following call fail with the given error until it is cleared.
class MemorySecretStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  SecretResult<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  SecretResult<bool> remove(std::string_view service, std::string_view account) override;

  void fail_with(std::optional<SecretError> error);
  // How many items are held.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::optional<SecretError> failure_;
};

}  // namespace platform
