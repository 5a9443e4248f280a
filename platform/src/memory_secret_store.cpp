/*
 * Keeps secrets in a map keyed by the service and account pair, with each method holding the same
 * mutex. Lookup, store and remove test the injected failure before they touch the map, so a
 * failing call changes nothing.
 */
#include "platform/secret_store.h"

namespace platform {

SecretResult<std::optional<std::string>> MemorySecretStore::lookup(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

SecretResult<void> MemorySecretStore::store(std::string_view service, std::string_view account,
                                            std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  // Adds the item or overwrites the secret already held under the same pair.
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

SecretResult<bool> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return items_.erase(std::pair<std::string, std::string>(service, account)) > 0;
}

void MemorySecretStore::fail_with(std::optional<SecretError> error) {
  std::lock_guard lock(mutex_);
  // Passing nullopt clears the failure; the items held so far are kept.
  failure_ = std::move(error);
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace platform
