// One delegate run: step by step on the current page of one browser session,
// one decision call per step, at most one native action per step, until a
// stop; then a fresh observation through the host's own scope. The result is
// the delegation report, a line feed and the fresh observation text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "ilvo/client/client.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/delegate/profile.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/tool_operations.h"

namespace ilvo::host::delegate {

// What the run takes from its tool, and the host's tool bodies that do its
// browser work.
struct RunTool {
  client::IlvoClient client;
  std::optional<std::string> pinned_session;
  SharedScope scope;  // the host's
  std::shared_ptr<const ToolOperations> operations;
};

// The host keeps the newest step records of its turn, across runs.
inline constexpr std::size_t stored_steps_bound = 24;

inline constexpr std::string_view verification_note =
    "Only verified means supplied predicates passed; host must check that predicates cover the user request.";

// Faults before the first step (no session, the first observation, refused
// finish conditions) are tool errors; every later stop ends in a report.
// `diagnostics` takes the line written for a refused decision.
std::expected<std::string, IlvoToolError> run(const RunTool& tool, const Args& args, const ResolvedProfile& profile,
                                              const DelegateSettings& settings, std::stop_token stop = {},
                                              std::ostream* diagnostics = nullptr);

}  // namespace ilvo::host::delegate
