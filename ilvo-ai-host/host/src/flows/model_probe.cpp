/*
 * Checks whether a model can complete a tool round trip: it is asked to call one probe tool with a
 * nonce and then give a set answer. run_model_probe prepares the session, and run_probe_turns
 * drives the turn loop with Probe serving the tool and ProbeModel keeping the reply. A shared flag
 * brings the tool's side of the result back to the report. Decision providers get a fixed report
 * and no session.
 */
#include "ilvo/host/model_probe.h"

#include "ilvo/host/model_filters.h"
#include "ilvo/host/model_listing.h"
#include "ilvo/host/probe_constants.h"
#include "ilvo/host/probe_tool.h"
#include "ilvo/host/readiness.h"
#include "kit/text/unicode.h"

namespace ilvo::host {

namespace harness = brask::harness;

// Takes the answer from the same constant that run_model_probe compares with, so the request and
// the check stay in step.
std::string probe_prompt() {
  std::string prompt = "Call ilvo_model_probe with nonce '";
  prompt += probe_nonce;
  prompt += "', then answer '";
  prompt += probe_expected_answer;
  prompt += "'.";
  return prompt;
}

harness::RunLimits probe_limits(const FlowSettings& settings) {
  // Allows three model turns and one tool call. A good run needs two turns, one to call the tool
  // and one to answer, which leaves one spare.
  return {3, 1, std::chrono::duration_cast<std::chrono::nanoseconds>(settings.probe_deadline)};
}

// The flag is shared because the registered tool and run_model_probe both need it.
Probe::Probe(std::shared_ptr<std::atomic<bool>> nonce_seen) {
  registry_.insert(harness::toolkit::ToolEntry::make(ModelProbeTool(std::move(nonce_seen))));
}

std::expected<std::vector<harness::native::ToolDefinition>, harness::Error> Probe::tools() const {
  return registry_.definitions();
}

std::expected<harness::ToolOutput, harness::Error> Probe::call_tool(const harness::native::ToolCall& call,
                                                                    std::stop_token stop) {
  const auto* entry = registry_.find(call.name);
  // An unknown tool name is an error of the run itself. A known tool that fails still yields an
  // output, marked true in its last field, so that the failure is passed on as a tool result.
  if (!entry) return std::unexpected(harness::Error::unavailable_tool(call.name));
  auto result = entry->call(call.arguments, std::move(stop));
  if (!result) return harness::ToolOutput{result.error().output.render(), {}, true};
  return harness::ToolOutput{result->render(), {}, false};
}

std::expected<void, harness::Error> ProbeModel::report_turn(
    const std::expected<harness::TurnOutput, harness::Error>& outcome) {
  // Only a turn without tool calls counts as a reply, so text that accompanies a call is ignored,
  // and a later reply replaces an earlier one.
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

namespace {
constexpr std::uint64_t probe_output_limit = 128;
}

ProbeModelReport run_model_probe(const RunOptions& options, std::stop_token stop, const ProbeSettings& settings) {
  if (is_decision_provider(options.provider))
    return qeth::probe_result(connection(options.provider, options.base_url, options.model));
  auto nonce_seen = std::make_shared<std::atomic<bool>>(false);
  // Starts as unsupported, and only the checks below move it to verified or transient_failure.
  ProbeModelReport report{options.provider, options.model, ProbeModelStatus::unsupported, false,
                          std::nullopt,     std::nullopt};
  // Wrapped in a lambda so that a failed preparation and a failed run end in the same error
  // branch.
  auto reply = [&]() -> std::expected<std::string, harness::Error> {
    auto session =
        prepare_harness_session(options, {{"user", probe_prompt()}}, std::string(probe_instructions), std::nullopt,
                                probe_output_limit, settings.stores, stop, settings.flow, settings.loader);
    if (!session) return std::unexpected(session.error());
    return run_probe_turns(std::move(*session), nonce_seen, settings.flow, settings.turn, stop);
  }();
  // The loop has ended and joined every tool call: the flag is final.
  report.tool_call_completed = nonce_seen->load(std::memory_order_acquire);
  if (reply) {
    // Both conditions are needed: the right answer without the tool call stays unsupported.
    // Trimming is for the comparison only, so the report keeps the reply with its surrounding
    // whitespace.
    if (report.tool_call_completed && kit::text::trim(*reply) == probe_expected_answer)
      report.status = ProbeModelStatus::verified;
    report.response = std::move(*reply);
  } else {
    const auto text = reply.error().to_string();
    if (classify_probe_error(text) == ProbeFailure::transient) report.status = ProbeModelStatus::transient_failure;
    report.error = bound_probe_message(text);
  }
  return report;
}

}  // namespace ilvo::host
