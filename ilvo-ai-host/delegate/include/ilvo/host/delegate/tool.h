// The body of one `ilvo_delegate_browser` call: argument checks, the run
// lock, the choice of a decision-model profile with its stored key, the
// resolution of that profile into a backend, then the run. Every fault before
// the run is a tool error and no browser work or decision call is made.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "brask/harness/toolkit/tool.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/delegate/profile.h"
#include "ilvo/host/delegate/run_lock.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/model_filters.h"
#include "ilvo/host/tool_operations.h"

namespace ilvo::host::delegate {

inline constexpr std::size_t max_goal_chars = 4000;
inline constexpr std::size_t max_text_values = 16;
inline constexpr std::size_t max_field_chars = 240;
inline constexpr std::size_t max_text_chars = 2048;

// Goal and values: not blank, within their lengths in characters.
std::expected<void, IlvoToolError> validate_args(const Args& args);

// The named profile (exact bytes), or the only one; its configuration, with
// the Qeth key read from the secret store.
std::expected<DelegateModelConfig, IlvoToolError> select_config(const DecisionProfiles& profiles,
                                                                const std::optional<std::string>& name,
                                                                platform::SecretStore& secrets);

// How the configuration is reached: the Qeth endpoint (checked before any
// key is sent to it) or this program's `evaluate` worker over the model
// store of `ILVO_MODELS_DIRECTORY` and the registry's model folders.
std::expected<ResolvedProfile, RunError> resolve_profile(const DelegateModelConfig& config,
                                                         const DelegateSettings& settings);

// "<base or the default>" without trailing "/" and with "/pellow".
std::string qeth_endpoint(const std::optional<std::string>& base_url);

// The tool body the host's operations call. Copies share one run lock.
class DelegateBody {
 public:
  explicit DelegateBody(DelegateSettings settings = {});
  brask::harness::toolkit::ToolResult operator()(DelegateInputs in, const ToolOperations& operations,
                                                 std::stop_token stop) const;
  const RunLock& lock() const { return *lock_; }

 private:
  std::shared_ptr<const DelegateSettings> settings_;
  std::shared_ptr<RunLock> lock_;
};

}  // namespace ilvo::host::delegate
