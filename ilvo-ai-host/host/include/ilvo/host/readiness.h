// The small host steps between the command line and an agent run: the
// ad-hoc provider connection, the run's model store, the refusal of decision
// providers where a language model must chat, the app's readiness (checked
// once, or waited for), and the stop reason appended to an answer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "brask/config/model_store.h"
#include "ilvo/client/client.h"
#include "ilvo/host/environment.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/provider_kind.h"
#include "ilvo/host/registry.h"

namespace ilvo::host {

inline constexpr std::string_view decision_provider_refusal =
    "Select an LLM for chat; configured decision models are available through ilvo_delegate_browser.";
inline constexpr std::string_view models_directory_required = "Ilvo requires an explicit Models directory";

// The prescribed wait of the chat before its loop starts.
inline constexpr std::chrono::seconds chat_ready_timeout{60};
// Each readiness attempt lasts at least 1 ms and at most 2 s; attempts are
// at most 250 ms apart.
inline constexpr std::chrono::milliseconds ready_attempt_floor{1};
inline constexpr std::chrono::seconds ready_attempt_ceiling{2};
inline constexpr std::chrono::milliseconds ready_retry_pause{250};

// An ad-hoc connection named "Ilvo" with the nil id; openrouter without a
// base URL gets the OpenRouter default endpoint (a build setting).
brask::config::Connection connection(ProviderKind kind, std::optional<std::string> base_url, std::string model);

// The store rooted at ILVO_MODELS_DIRECTORY (set and absolute) with the
// registry's per-model folders; the loader's error unchanged.
std::expected<brask::config::ModelStore, std::string> model_store(const Environment& env,
                                                                  const RegistryLoader& load_registry);

// RunError::Provider for qeth and tarnel.
std::expected<void, RunError> validate_chat_provider(ProviderKind provider);

// One status request with the client as given: "ok" exactly, else
// Unavailable with the status; a failed request is RunError::Ilvo.
std::expected<void, RunError> check_app_ready(const client::IlvoClient& client);

// The decision-provider refusal, then one `check_app_ready`.
std::expected<void, RunError> ensure_ready(ProviderKind provider, const client::IlvoClient& client);

// The monotonic clock and the sleep of the readiness wait, and an observer
// of each attempt's time limit; tests record them.
struct ReadyClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<void(std::chrono::nanoseconds)> attempted;  // may be empty
  static ReadyClock system();
};

// Repeats `check_app_ready` until it succeeds, retrying Unavailable,
// unreachable agents and retryable RPC failures, until `timeout` has passed.
std::expected<void, RunError> wait_for_chat_ready(const client::IlvoClient& client, std::chrono::nanoseconds timeout,
                                                  const ReadyClock& clock = ReadyClock::system());

// The answer followed by "\n\n**Ilvo stop reason:** " and the reason, when
// there is one.
std::string with_stop_reason(std::string text, const std::optional<std::string>& reason);

}  // namespace ilvo::host
