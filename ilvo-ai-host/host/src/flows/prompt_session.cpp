/*
 * Runs one prompt against a harness session, either for a caller that keeps the session between
 * prompts or for a single command. run_prompt_session takes the session from the slot or prepares
 * one, wraps it in a policy model and drives the turn loop while events are written. The session
 * returns to the slot only after a successful loop, so after a failure the next prompt prepares a
 * fresh one. run_command builds the scope, event channel, budget and host for one prompt and then
 * uses the same path.
 */
#include "ilvo/host/prompt_session.h"

#include "brask/harness/turn_loop.h"
#include "brask/provider/limits.h"
#include "ilvo/host/chat_policy.h"
#include "ilvo/host/chat_preamble.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/policy_model.h"
#include "ilvo/host/readiness.h"
#include "ilvo/host/stream_report.h"
#include "ilvo/host/tool_bodies.h"
#include "ilvo/host/turn_steps.h"

namespace ilvo::host {
namespace {

namespace harness = brask::harness;

// One model call of the run: its streamed text and tool calls reach the
// host's previews, and the policy model reads this call's usage.
struct PolicyTurn {
  // Both pointers are borrowed. run_prompt_session keeps the host and the model alive until the
  // loop's worker has been joined.
  BrowserHost* host;
  PolicyModel* model;
  harness::ProviderTurnSettings settings;
  ProgressPace progress;

  std::expected<harness::TurnOutput, harness::Error> operator()(harness::Session& session,
                                                                std::span<const harness::native::ToolDefinition> tools,
                                                                std::stop_token stop) {
    // Shared with the usage source, so the model can still read this call's usage after the call
    // has returned.
    auto report = std::make_shared<StreamReport>(host->stream_report(progress));
    model->set_usage_source([report] { return report->usage(); });
    auto output = harness::run_provider_turn(session, tools, *report, settings, stop);
    // The text of the last pieces, also when the call failed after them.
    report->flush_text();
    return output;
  }
};
static_assert(harness::ModelTurn<PolicyTurn>);

}  // namespace

// Drops the oldest messages to fit the provider's count and byte limits, keeping whole question
// and answer pairs. With two pairs and a prompt, first starts at 4. If the newer pair fits, it
// becomes 2, and if the older pair would pass the byte limit, the first two messages are erased
// and three remain.
std::vector<brask::provider::Message> newest_exchanges(std::vector<brask::provider::Message> conversation) {
  // Without this, n - 1 would wrap around and back() would be undefined.
  if (conversation.empty()) return conversation;
  const std::size_t n = conversation.size();
  std::size_t first = n - 1;  // the prompt always stays
  std::size_t bytes = conversation.back().content.size();
  // n - first messages are kept so far, and the added 2 is the pair under test. The first >= 2
  // check keeps the indexes below in range.
  while (first >= 2 && n - first + 2 <= brask::provider::max_chat_messages) {
    const auto& question = conversation[first - 2];
    const auto& answer = conversation[first - 1];
    // The walk stops at the first pair that breaks the user and assistant order, so nothing older
    // than it is kept either.
    if (question.role != "user" || answer.role != "assistant") break;
    const std::size_t exchange = question.content.size() + answer.content.size();
    // A total exactly at the limit still fits. The prompt's own size counts but is never tested,
    // so a prompt above the limit stays, alone.
    if (bytes + exchange > brask::provider::content_byte_limit) break;
    bytes += exchange;
    first -= 2;
  }
  conversation.erase(conversation.begin(), conversation.begin() + static_cast<std::ptrdiff_t>(first));
  return conversation;
}

std::expected<std::string, RunError> run_prompt_session(std::vector<brask::provider::Message> conversation,
                                                        const RunOptions& options,
                                                        const std::shared_ptr<BrowserHost>& host,
                                                        const std::string& pinned_text, const EventWriter& write,
                                                        HostEventReceiver& events,
                                                        std::optional<harness::Session>& slot,
                                                        const PromptRunSettings& settings, std::stop_token stop) {
  std::string instructions = configured_chat_preamble(*host->scope());
  std::optional<harness::Session> session = std::move(slot);
  // Moving from an optional leaves it engaged, so the reset is what marks the slot as empty for
  // the early returns below.
  slot.reset();
  // The conversation is read only in this branch; a session taken from the slot continues with the
  // history it already has.
  if (!session) {
    auto prepared =
        prepare_harness_session(options, newest_exchanges(std::move(conversation)), instructions, host->session_id(),
                                std::nullopt, settings.stores, stop, settings.flow, settings.loader);
    if (!prepared) return std::unexpected(RunError::provider(prepared.error().to_string()));
    session.emplace(std::move(*prepared));
  }

  // An effort of "high" becomes {"reasoning":{"effort":"high"}}, which goes into the configuration
  // of the input estimate.
  std::optional<kit::json::Object> effort;
  if (options.effort)
    effort = kit::json::Object{
        {"reasoning", kit::json::Value(kit::json::Object{{"effort", kit::json::Value(*options.effort)}})}};
  auto configuration = input_budget::Configuration::create(
      instructions, host->tools().definitions(), options.provider == ProviderKind::openai, options.model, effort);
  PolicyModel model(std::move(*session), host, input_budget::Estimator(configuration, settings.estimate_lines),
                    instructions, pinned_text);

  // The turn limit comes from the host's budget, not from options, so a caller has to set it there
  // beforehand.
  const std::uint64_t turns = host->budget->with([](const ChatResponseBudget& b) { return b.model_call_limit; });
  const harness::RunLimits limits{turns, run_tool_call_limit(turns), settings.flow.run_deadline};
  BrowserTurnHost turn_host(host);
  auto ran = run_loop_writing_events(
      [&](std::stop_token token) {
        return harness::run_agent_turns(turn_host, model, limits,
                                        PolicyTurn{host.get(), &model, settings.turn, settings.progress}, token);
      },
      events, write, [&] { host->finish_preparations(); }, stop);
  // Checked before the loop's own result, because a failed write also cancels the loop and the
  // error from that would hide the real cause.
  if (ran.write_failure) return std::unexpected(RunError::chat_io(*ran.write_failure));
  if (!ran.loop) {
    if (ran.loop.error().kind() == harness::Error::Kind::thread_start)
      return std::unexpected(RunError::runtime(ran.loop.error().cause()));
    std::string text = ran.loop.error().to_string();
    // Recognises the turn limit by the wording of the harness error, so a change in that wording
    // would bring back the plain error text. The flag lets a host choose the advice, as
    // run_command does.
    if (host->turn_limit_advice.load() && text.find("model-turn limit") != std::string::npos)
      text = max_turns_error_message(turns);
    return std::unexpected(RunError::agent(std::move(text)));
  }
  // Only the session is moved out; the answer is read from the model afterwards.
  slot.emplace(std::move(model.session()));
  const auto reason = host->stop_reason.with([](const std::optional<std::string>& r) { return r; });
  return with_stop_reason(model.answer().value_or(std::string()), reason);
}

std::expected<std::string, RunError> run_command(const RunOptions& options, const client::IlvoClient& client,
                                                 const RunCommandSettings& settings, std::stop_token stop) {
  if (auto ready = ensure_ready(options.provider, client); !ready) return std::unexpected(ready.error());
  std::string prompt;
  // Joins the words with single spaces, so "open" and "page" give "open page", and no words give
  // an empty prompt.
  for (std::size_t i = 0; i < options.prompt_words.size(); ++i) prompt += (i ? " " : "") + options.prompt_words[i];

  auto scope = ObservationScope::create();
  // Must come before the prompt is moved into the message at the end.
  scope->begin_turn(prompt);
  if (settings.decision_profiles) scope->delegate_configs.set(settings.decision_profiles());
  auto [sender, receiver] = host_event_channel();
  const std::uint64_t turns = run_turn_limit(options.max_turns);
  auto budget = ChatResponseBudget::configured(false, 0);
  // Replaces the configured limit with the clamped one, between 1 and 128, which
  // run_prompt_session then reads back from the budget.
  budget.model_call_limit = turns;
  auto host =
      std::make_shared<BrowserHost>(client, options.session_id, options.images, scope, std::move(sender), budget,
                                    std::make_shared<BrowserToolBodies>(settings.prompt.bodies, settings.env));
  host->turn_limit_advice.store(true);

  // Starts empty, so a session is always prepared, and the one put back is dropped when the
  // command returns.
  std::optional<harness::Session> slot;
  // Accepts each event and does nothing with it, so the queue is still emptied and a write can
  // never fail the run.
  const EventWriter discard = [](const HostEvent&) -> std::expected<void, std::error_code> { return {}; };
  return run_prompt_session({{"user", std::move(prompt)}}, options, host, pinned_session_text(options.session_id),
                            discard, receiver, slot, settings.prompt, stop);
}

}  // namespace ilvo::host
