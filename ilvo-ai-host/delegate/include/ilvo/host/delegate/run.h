// One delegate run: step by step on the current page of one browser session,
// one decision call per step, at most one native action per step, until a
// stop; then a fresh observation through the host's own scope. The result is
// the delegation report, a line feed and the fresh observation text.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "ilvo/client/client.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/delegate/profile.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/tool_operations.h"

namespace ilvo::host::delegate {

// What the run takes from its tool.
struct RunTool {
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;  // the host's
};

inline constexpr std::size_t stored_steps_bound = 24;

std::expected<std::string, IlvoToolError> run(const RunTool& tool, const Args& args, const ResolvedProfile& profile,
                                              const DelegateSettings& settings, std::stop_token stop = {});

}  // namespace ilvo::host::delegate
