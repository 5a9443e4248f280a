/*
 * Runs one delegate call from checked arguments to tool output. The arguments are checked first,
 * then the shared run lock is taken, and only under it are a profile chosen, its backend resolved
 * and the run started. Each step that fails ends the call with its error as tool error JSON, so a
 * later step can rely on the earlier ones having succeeded.
 */
#include "ilvo/host/delegate/run.h"
#include "ilvo/host/delegate/tool.h"
#include "ilvo/host/tool_error.h"

namespace ilvo::host::delegate {

using Kind = IlvoToolError::Kind;

DelegateBody::DelegateBody(DelegateSettings settings)
    : settings_(std::make_shared<const DelegateSettings>(std::move(settings))), lock_(std::make_shared<RunLock>()) {}

brask::harness::toolkit::ToolResult DelegateBody::operator()(DelegateInputs in, const ToolOperations& operations,
                                                             std::stop_token stop) const {
  // Argument faults are answered at once, also while another run holds the
  // lock.
  if (auto valid = validate_args(in.args); !valid) return std::unexpected(tool_error_json(std::move(valid.error())));
  // The permit lives until this function returns, so it covers reading the key and resolving the
  // backend as well as the run, and every return below hands the lock on.
  const auto permit = lock_->acquire(stop);
  if (!permit)
    return std::unexpected(tool_error_json(IlvoToolError::text(Kind::join, "the delegate call was cancelled")));

  const auto secrets = settings_->secrets ? settings_->secrets : platform::system_secret_store();
  auto config = select_config(in.profiles, in.args.profile, *secrets);
  if (!config) return std::unexpected(tool_error_json(std::move(config.error())));
  auto resolved = resolve_profile(*config, *settings_);
  if (!resolved)
    return std::unexpected(tool_error_json(IlvoToolError::text(Kind::evidence, resolved.error().to_string())));

  // The bodies outlive this call, which is one of their own operations.
  const std::shared_ptr<const ToolOperations> bodies(std::shared_ptr<void>(), &operations);
  // Only the other members of `in` are moved out; `in.args` must stay whole because the run reads
  // it by reference.
  auto output = run(RunTool{std::move(in.client), std::move(in.pinned_session), std::move(in.scope), bodies}, in.args,
                    *resolved, *settings_, std::move(stop));
  if (!output) return std::unexpected(tool_error_json(std::move(output.error())));
  return brask::harness::toolkit::ToolOutput::text(std::move(*output));
}

}  // namespace ilvo::host::delegate
