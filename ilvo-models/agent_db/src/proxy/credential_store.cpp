/*
 * Keeps proxy credentials in the platform Keychain as JSON records, with an in-memory cache in
 * front. Loads try the cache first and fill it after a Keychain read, while saves and removals
 * change the Keychain first and the cache second. A registry builds the store on first use and
 * hands the same shared instance to later callers, so they also share its cache.
 */
#include "ilvo/models/proxy/credential_store.h"

#include <array>

#include "ilvo/models/environment.h"
#include "ilvo/models/json_fields.h"
#include "platform/app_bundle.h"

namespace ilvo::models::proxy {
namespace {

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::message(std::move(message))); }

std::unexpected<Error> cache_unavailable() { return fail("Proxy credential cache is unavailable"); }

std::string status_text(int status) { return "(" + std::to_string(status) + ")"; }

// The stored record's text as credentials, with the fixed messages.
Result<ProxyCredentials> decode_item(std::string_view data) {
  // Both decoding failures return this fixed text and drop the parser's own detail. The
  // unsupported-field error is passed on as it is.
  constexpr std::string_view invalid = "Saved proxy credentials in Keychain are invalid";
  auto value = kit::json::from_text<kit::json::Value>(data);
  if (!value || !value->is_object()) return fail(std::string(invalid));
  static constexpr std::array<std::string_view, 2> allowed{"username", "password"};
  if (auto ok = reject_unsupported_fields(value->as_object(), allowed, "Saved proxy credentials"); !ok)
    return std::unexpected(ok.error());
  auto credentials = kit::json::from_value<ProxyCredentials>(*value);
  if (!credentials) return fail(std::string(invalid));
  // An empty string becomes an absent field, the same rule save applies to its cached copy, so a
  // cache hit and a Keychain read agree.
  for (auto* field : {&credentials->username, &credentials->password})
    if (*field && (*field)->empty()) field->reset();
  return *credentials;
}

}  // namespace

SystemProxyCredentialStore::SystemProxyCredentialStore(std::string service,
                                                       std::shared_ptr<platform::SecretStore> secrets)
    : service_(std::move(service)), secrets_(std::move(secrets)) {}

Result<ProxyCredentials> SystemProxyCredentialStore::load(std::string_view key) {
  // The result has two layers: the outer one is empty when the cache could not be entered, the
  // inner one when the key is not cached. Only the second case goes on to the Keychain.
  auto cached = cache_.with([&](Cache& cache) -> std::optional<ProxyCredentials> {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  if (!cached) return cache_unavailable();
  if (*cached) return std::move(**cached);

  // Here too a failed lookup and a successful lookup that found no item are separate, and each has
  // its own message. Neither is cached, so the next load asks the Keychain again.
  auto item = secrets_->lookup(service_, key);
  if (!item) return fail("Could not read proxy credentials from Keychain " + status_text(keychain_not_available));
  if (!*item) return fail("Proxy credentials for " + std::string(key) + " are missing from Keychain");
  auto credentials = decode_item(**item);
  if (!credentials) return credentials;

  auto stored = cache_.with([&](Cache& cache) { cache.insert_or_assign(std::string(key), *credentials); });
  if (!stored) return cache_unavailable();
  return credentials;
}

Result<void> SystemProxyCredentialStore::save(std::string_view key, const ProxyCredentials& credentials) {
  const std::string record = kit::json::to_text(credentials);
  // The cache is touched only after the Keychain accepted the record, so a failed write leaves the
  // earlier cached value in place. The record itself keeps empty strings as given; decode_item
  // drops them on reading.
  if (!secrets_->store(service_, key, record))
    return fail("Could not save proxy credentials in Keychain " + status_text(keychain_not_available));
  // What a later load would read back: empty strings count as absent.
  ProxyCredentials kept = credentials;
  for (auto* field : {&kept.username, &kept.password})
    if (*field && (*field)->empty()) field->reset();
  auto stored = cache_.with([&](Cache& cache) { cache.insert_or_assign(std::string(key), std::move(kept)); });
  if (!stored) return cache_unavailable();
  return {};
}

Result<void> SystemProxyCredentialStore::remove(std::string_view key) {
  if (!secrets_->remove(service_, key))
    return fail("Could not delete proxy credentials from Keychain " + status_text(keychain_not_available));
  // A key that was never loaded has no cache entry, and that counts as success.
  auto erased = cache_.with([&](Cache& cache) {
    if (auto it = cache.find(key); it != cache.end()) cache.erase(it);
  });
  if (!erased) return cache_unavailable();
  return {};
}

// Joins the parts with dots: a directory named "Demo" gives the bundle identifier followed by
// ".Demo.proxy-credentials". Items are looked up under this exact name, so changing the format
// makes already saved credentials unfindable.
std::string proxy_credential_service(std::string_view directory_name) {
  return std::string(platform::app_bundle_identifier()) + "." + std::string(directory_name) + ".proxy-credentials";
}

ProxyCredentialRegistry::ProxyCredentialRegistry(Factory factory) : factory_(std::move(factory)) {}

Result<std::shared_ptr<ProxyCredentialStore>> ProxyCredentialRegistry::open() {
  auto opened =
      slot_.with([&](std::shared_ptr<ProxyCredentialStore>& slot) -> Result<std::shared_ptr<ProxyCredentialStore>> {
        // The factory runs inside the slot's lock, so concurrent first callers end up with one
        // store. If it fails the slot stays empty, and the next open tries again.
        if (!slot) {
          auto made = factory_();
          if (!made) return made;
          slot = std::move(*made);
        }
        return slot;
      });
  if (!opened) return fail("Proxy credential store lock is unavailable");
  return std::move(*opened);
}

Result<std::shared_ptr<ProxyCredentialStore>> open_proxy_credential_store() {
  // The function-local static is initialised once, even with several threads, but the factory runs
  // only when open is called. An error from the directory name is therefore returned to that
  // caller.
  static ProxyCredentialRegistry registry([]() -> Result<std::shared_ptr<ProxyCredentialStore>> {
    auto name = application_support_directory_name();
    if (!name) return std::unexpected(std::move(name.error()));
    return std::make_shared<SystemProxyCredentialStore>(proxy_credential_service(*name),
                                                        platform::system_secret_store());
  });
  return registry.open();
}

}  // namespace ilvo::models::proxy
