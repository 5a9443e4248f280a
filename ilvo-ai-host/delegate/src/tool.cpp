/*
 * Checks a browser delegation's arguments, picks a decision-model profile and turns it into a
 * backend that can be called. validate_args stands on its own, while select_config yields the
 * DelegateModelConfig that resolve_profile takes, so those two run in that order. The Qeth branch
 * ends with an API key and a checked endpoint; the Tarnel branch ends with an executable and a
 * model store, and refuses a key or URL. The first two report bad input as IlvoToolError, the last
 * as RunError.
 */
#include "ilvo/host/delegate/tool.h"

#include <filesystem>

#include "brask/config/decision_models.h"
#include "kit/http/client.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "kit/url/endpoint.h"

namespace ilvo::host::delegate {

namespace {

using Kind = IlvoToolError::Kind;

std::unexpected<IlvoToolError> arguments(std::string_view text) {
  return std::unexpected(IlvoToolError::text(Kind::action_arguments, std::string(text)));
}
std::unexpected<RunError> provider(std::string text) { return std::unexpected(RunError::provider(std::move(text))); }

// Trimming serves only the blank test; the length is taken from the untrimmed text. With max_chars
// 5, two letters with two spaces on each side count as six and fail.
bool within(std::string_view text, std::size_t max_chars) {
  return !kit::text::trim(text).empty() && kit::text::char_count(text) <= max_chars;
}

constexpr std::string_view prompt_free_read_failed =
    "Could not read the provider API key without a Keychain prompt. Unlock Keychain and authorize this app’s "
    "bundled ilvo-ai-host for the key in Keychain Access, then retry.";

// The fixed Qeth service; only its scheme and "/v1" path are given.
std::string default_qeth_base() {
  std::string base(brask::config::default_base_url(brask::config::ProviderKind::qeth));
  // qeth_endpoint appends "/pellow" itself, so a default that already ends in it would otherwise
  // get the segment twice.
  if (base.ends_with("/pellow")) base.resize(base.size() - std::string_view("/pellow").size());
  return base;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  // The error_code overload reports a failed read without throwing; the caller then sees nullopt
  // and turns it into a provider error.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

std::expected<void, IlvoToolError> validate_args(const Args& args) {
  constexpr std::string_view invalid = "Invalid browser delegation goal or values";
  // The limits are inclusive and an empty text_values list passes, but the goal may not be blank.
  if (!within(args.goal, max_goal_chars) || args.text_values.size() > max_text_values) return arguments(invalid);
  for (const auto& value : args.text_values)
    if (!within(value.field, max_field_chars) || !within(value.text, max_text_chars)) return arguments(invalid);
  return {};
}

std::expected<DelegateModelConfig, IlvoToolError> select_config(const DecisionProfiles& profiles,
                                                                const std::optional<std::string>& name,
                                                                platform::SecretStore& secrets) {
  // Both point into profiles rather than copying from it, so the map must stay unchanged until the
  // config is built.
  const kit::json::Value* stored = nullptr;
  std::string_view profile_name;
  if (name) {
    const auto it = profiles.find(*name);
    if (it == profiles.end()) return arguments("Unknown decision-model profile");
    stored = &it->second;
    profile_name = it->first;
  } else {
    // Without a name the choice has to be unambiguous: none or two profiles are refused, exactly
    // one is taken.
    if (profiles.size() != 1) return arguments("Choose one configured decision-model profile by name");
    stored = &profiles.begin()->second;
    profile_name = profiles.begin()->first;
  }
  const auto profile = read_profile(*stored);
  if (!profile) return arguments("Unknown decision-model profile");

  DelegateProfile values;
  values.kind = profile->kind;
  values.model = profile->model;
  values.base_url = profile->base_url;

  // A Tarnel profile returns before the secret store is touched and gets neither a default model
  // nor a key; resolve_profile would refuse a local config that carries a key.
  if (profile->kind == ProviderKind::tarnel) {
    auto config = delegate_config_values(values, profile_name, std::nullopt, std::nullopt);
    if (!config) return arguments("Invalid local decision-model profile configuration");
    return std::move(*config);
  }

  if (!profile->credential_service || !profile->credential_account)
    return arguments(
        "Qeth needs credential_service and credential_account in the provider registry. Ilvo Settings writes these "
        "nonsecret Keychain references.");
  // The secret store never prompts, so there is no interaction to switch off
  // around the read.
  auto secret = secrets.lookup(*profile->credential_service, *profile->credential_account);
  // The result has two layers: an outer error means the read failed, an empty inner value means it
  // worked but found no key. Both must be ruled out before the double dereference below.
  if (!secret) return arguments(prompt_free_read_failed);
  if (!*secret) return arguments("No saved API key for this provider.");
  if (!kit::text::is_valid_utf8(**secret)) return arguments("Invalid provider credential encoding");

  // A profile with no stored model, such as one whose modelId is null, falls back to
  // "qeth-latest".
  const std::optional<std::string> default_model = profile->model.empty() ? "qeth-latest" : profile->model;
  auto config = delegate_config_values(values, profile_name, default_model, std::move(**secret));
  if (!config) return arguments("Invalid Qeth profile configuration");
  return std::move(*config);
}

std::string qeth_endpoint(const std::optional<std::string>& base_url) {
  std::string endpoint = base_url ? *base_url : default_qeth_base();
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint + "/pellow";
}

std::expected<ResolvedProfile, RunError> resolve_profile(const DelegateModelConfig& config,
                                                         const DelegateSettings& settings) {
  if (config.kind == ProviderKind::qeth) {
    auto key = required_api_key(config.api_key, ProviderKind::qeth);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!kit::http::Client::available()) return provider("Could not initialize the Qeth client.");
    // The stored key goes to this endpoint as a bearer header: only HTTPS, or
    // plain HTTP on loopback, is allowed to receive it.
    std::string endpoint = qeth_endpoint(config.base_url);
    auto checked = kit::url::check_endpoint(endpoint);
    if (!checked) {
      if (checked.error().fault == kit::url::EndpointFault::not_a_url) return provider("Invalid Qeth endpoint.");
      return provider("Qeth requires HTTPS, or HTTP on loopback for tests.");
    }
    // Only the serialised form goes on: libcurl may read the stored text as
    // another host than the check did.
    return ResolvedProfile{config.model, QethBackend{std::move(*key), checked->href()}};
  }

  if (config.api_key || config.base_url)
    return provider("Local decision models do not accept a credential or remote endpoint.");
  // The row itself is not kept; the lookup only refuses a model name that has no manifest.
  if (auto row = brask::decision::local::manifest(config.model); !row) return provider(row.error().to_string());
  const auto directory = settings.env.get("ILVO_MODELS_DIRECTORY");
  if (!directory || !std::filesystem::path(*directory).is_absolute())
    return provider("Ilvo requires an explicit Models directory");
  const auto executable = settings.executable ? settings.executable() : own_executable();
  if (!executable) return provider("Could not locate the Ilvo harness.");

  // A placeholder error, because the result must exist outside the try block. Past that block it
  // has been replaced by the loader's result.
  RegistryResult registry = std::unexpected(std::string());
  try {
    registry = settings.load_registry ? settings.load_registry() : load_provider_registry();
  } catch (const std::exception& e) {
    // A loader can fail by throwing or by returning an error; both end as a provider error, here
    // with a prefix and below with the loader's own text.
    return provider(std::string("Could not load Models metadata: ") + e.what());
  }
  if (!registry) return provider(std::move(registry.error()));
  auto store = brask::config::ModelStore(*directory).with_model_directories(registry->model_directories);
  return ResolvedProfile{config.model, LocalBackend{*executable, std::move(store)}};
}

}  // namespace ilvo::host::delegate
