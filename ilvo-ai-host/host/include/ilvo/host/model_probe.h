// The agent run of the model probe: one prompt asking the model to call the
// probe tool with the nonce and then answer a fixed word, under three model
// turns, one tool call and the probe deadline. The verdict is read from the
// final reply and the tool's nonce-seen flag.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/session.h"
#include "brask/harness/stream/provider_turn.h"
#include "brask/harness/toolkit/tool.h"
#include "brask/harness/turn_loop.h"
#include "ilvo/host/flow_settings.h"
#include "ilvo/host/output_records.h"
#include "ilvo/host/run_options.h"
#include "ilvo/host/session_preparation.h"

namespace ilvo::host {

inline constexpr std::string_view probe_instructions =
    "You are probing native tool support. Call the supplied tool exactly once.";

// "Call ilvo_model_probe with nonce '<nonce>', then answer '<answer>'."
std::string probe_prompt();

// The limits of the probe's run: 3 model turns, 1 tool call, the deadline.
brask::harness::RunLimits probe_limits(const FlowSettings& settings);

// The probe's host: only the probe tool, bound to the nonce-seen flag. A
// tool error (a wrong nonce, bad arguments) reaches the model as the tool's
// error output.
class Probe {
 public:
  explicit Probe(std::shared_ptr<std::atomic<bool>> nonce_seen);

  std::expected<std::vector<brask::harness::native::ToolDefinition>, brask::harness::Error> tools() const;
  std::expected<brask::harness::ToolOutput, brask::harness::Error> call_tool(
      const brask::harness::native::ToolCall& call, std::stop_token stop);

 private:
  brask::harness::toolkit::ToolRegistry registry_;
};

// The probe's model: the session, and the text of the last turn without
// tool calls as the final reply.
class ProbeModel {
 public:
  explicit ProbeModel(brask::harness::Session session) : session_(std::move(session)) {}

  brask::harness::Session& session() { return session_; }
  brask::harness::Conversation conversation() { return session_.conversation(); }
  std::expected<void, brask::harness::Error> report_turn(
      const std::expected<brask::harness::TurnOutput, brask::harness::Error>& outcome);
  std::expected<void, brask::harness::Error> results(std::vector<brask::harness::native::ToolCallResult> results);

  const std::optional<std::string>& reply() const { return reply_; }

 private:
  brask::harness::Session session_;
  std::optional<std::string> reply_;
};

// Runs the probe's turns over a prepared session (its conversation the probe
// prompt) and returns the final reply.
std::expected<std::string, brask::harness::Error> run_probe_turns(
    brask::harness::Session session, std::shared_ptr<std::atomic<bool>> nonce_seen, const FlowSettings& settings,
    const brask::harness::ProviderTurnSettings& turn_settings = {}, std::stop_token stop = {});

struct ProbeSettings {
  FlowSettings flow;
  StoreSource stores;  // the local models of `ilvo`
  brask::harness::ProviderTurnSettings turn;
  brask::harness::LocalLoader loader;
};

// `probe-model`: prepares the session as a run does, with the probe prompt
// and a 128-token output cap, runs the probe's turns and reads the verdict.
// Decision providers are answered without contacting anything.
ProbeModelReport run_model_probe(const RunOptions& options, std::stop_token stop = {},
                                 const ProbeSettings& settings = {});

}  // namespace ilvo::host
