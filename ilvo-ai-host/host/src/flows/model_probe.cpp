#include "ilvo/host/model_probe.h"

#include "ilvo/host/probe_constants.h"
#include "ilvo/host/probe_tool.h"

namespace ilvo::host {

namespace harness = brask::harness;

std::string probe_prompt() {
  std::string prompt = "Call ilvo_model_probe with nonce '";
  prompt += probe_nonce;
  prompt += "', then answer '";
  prompt += probe_expected_answer;
  prompt += "'.";
  return prompt;
}

harness::RunLimits probe_limits(const FlowSettings& settings) {
  return {3, 1, std::chrono::duration_cast<std::chrono::nanoseconds>(settings.probe_deadline)};
}

Probe::Probe(std::shared_ptr<std::atomic<bool>> nonce_seen) {
  registry_.insert(harness::toolkit::ToolEntry::make(ModelProbeTool(std::move(nonce_seen))));
}

std::expected<std::vector<harness::native::ToolDefinition>, harness::Error> Probe::tools() const {
  return registry_.definitions();
}

std::expected<harness::ToolOutput, harness::Error> Probe::call_tool(const harness::native::ToolCall& call,
                                                                    std::stop_token stop) {
  const auto* entry = registry_.find(call.name);
  if (!entry) return std::unexpected(harness::Error::unavailable_tool(call.name));
  auto result = entry->call(call.arguments, std::move(stop));
  if (!result) return harness::ToolOutput{result.error().output.render(), {}, true};
  return harness::ToolOutput{result->render(), {}, false};
}

std::expected<void, harness::Error> ProbeModel::report_turn(
    const std::expected<harness::TurnOutput, harness::Error>& outcome) {
  if (outcome && outcome->calls.empty()) reply_ = outcome->text;
  return {};
}

std::expected<void, harness::Error> ProbeModel::results(std::vector<harness::native::ToolCallResult> results) {
  return session_.results(results);
}

std::expected<std::string, harness::Error> run_probe_turns(harness::Session session,
                                                           std::shared_ptr<std::atomic<bool>> nonce_seen,
                                                           const FlowSettings& settings,
                                                           const harness::ProviderTurnSettings& turn_settings,
                                                           std::stop_token stop) {
  Probe host(std::move(nonce_seen));
  ProbeModel model(std::move(session));
  harness::QuietHost quiet;
  auto ran = harness::run_agent_turns(host, model, probe_limits(settings),
                                      harness::ProviderTurn<harness::QuietHost>{&quiet, turn_settings}, stop);
  if (!ran) return std::unexpected(ran.error());
  return model.reply().value_or(std::string());
}

}  // namespace ilvo::host
