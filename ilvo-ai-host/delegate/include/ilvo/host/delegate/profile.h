// Decision-model profiles: the host's typed form of the scope's
// `delegate_configs` values, how they are made from the provider registry,
// and what one delegate call resolves a profile into (the backend that
// answers its decisions).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brask/config/connection.h"
#include "brask/config/model_store.h"
#include "ilvo/host/environment.h"
#include "ilvo/host/provider_kind.h"
#include "ilvo/host/registry.h"
#include "ilvo/host/tool_operations.h"
#include "kit/json/record.h"
#include "platform/secret_store.h"

namespace ilvo::host::delegate {

// One decision-model profile, keyed by its connection's name.
struct DecisionProfile {
  ProviderKind kind = ProviderKind::qeth;  // qeth or tarnel
  std::string model;
  std::optional<std::string> base_url;
  std::optional<std::string> credential_service;  // Qeth only: where its key is kept
  std::optional<std::string> credential_account;
  friend bool operator==(const DecisionProfile&, const DecisionProfile&) = default;
};

// One profile per qeth or tarnel connection, by name (a later connection of
// the same name replaces an earlier one). A blank base URL is carried as
// absent: the registry stores it as valid, and the profile would otherwise be
// refused on every call. Qeth profiles get `keychain_service` and the
// connection id as their credential reference.
DecisionProfiles decision_providers(const brask::config::Registry& registry,
                                    const std::optional<std::string>& keychain_service);

// The scope's stored form back as a profile; nullopt when it does not read.
std::optional<DecisionProfile> read_profile(const kit::json::Value& stored);

struct QethBackend {
  std::string api_key;   // exactly as read
  std::string endpoint;  // passed the endpoint check
};
struct LocalBackend {
  std::filesystem::path executable;  // the program started as `evaluate`
  brask::config::ModelStore store;
};

// What one call resolves its profile into; dropped when the call ends.
struct ResolvedProfile {
  std::string model;
  std::variant<QethBackend, LocalBackend> backend;
  bool local() const { return std::holds_alternative<LocalBackend>(backend); }
};

// What the delegate reads from outside; tests replace every part.
struct DelegateSettings {
  // One Qeth exchange, connecting through the whole reply body.
  std::chrono::milliseconds qeth_timeout{60'000};
  std::optional<std::string> ca_bundle;  // tests trust their own CA
  Environment env = Environment::process();
  std::shared_ptr<platform::SecretStore> secrets;  // null: the system store
  RegistryLoader load_registry;                    // null: load_provider_registry
  // This program's own executable; nullopt when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable;  // null: /proc/self/exe
};

}  // namespace ilvo::host::delegate

template <>
inline constexpr auto kit::json::record<ilvo::host::delegate::DecisionProfile> = [] {
  using namespace kit::json;
  using R = ilvo::host::delegate::DecisionProfile;
  return Record{"DecisionProfile",
                field("kind", &R::kind),
                field("model", &R::model),
                optional("base_url", &R::base_url, omit_when_absent),
                optional("credential_service", &R::credential_service, omit_when_absent),
                optional("credential_account", &R::credential_account, omit_when_absent)};
}();
