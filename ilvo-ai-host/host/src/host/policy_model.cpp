/*
 * Puts the host's chat rules around each model call of a session. Before a call, prepare() turns
 * the messages and prompt into a request that fits the shared response budget and the limits, then
 * loads the result into the session. After it, report_turn() charges the reported usage to that
 * same budget and may stop the run. It relies on the call number and tools_withheld_ that the
 * latest prepare() stored, so the two must alternate.
 */
#include "ilvo/host/policy_model.h"

#include "ilvo/host/chat_policy.h"
#include "ilvo/host/request_parameters.h"

namespace ilvo::host {
namespace h = brask::harness;

std::expected<std::optional<h::Conversation>, h::Error> PolicyModel::compact_conversation() {
  auto compacted = session_.compact_conversation();
  if (!compacted) return std::unexpected(compacted.error());
  // An empty result means the session did not compact, which is not an error.
  if (!*compacted) return std::nullopt;
  return session_.conversation();
}

std::expected<void, h::Error> PolicyModel::prepare(std::span<const h::MessagePtr> messages, const h::MessagePtr& prompt,
                                                   std::uint64_t model_call) {
  host_->finish_preparations();
  model_call_ = model_call;
  const auto& scope = *host_->scope();

  PrepareContext context;
  context.base_instructions = base_instructions_;
  context.session_text = session_text_;
  context.model_call = model_call;
  collect_result_texts(*prompt, context.prompt_result_texts);
  context.limits = limits_;
  // Stays empty unless prepare_request asks for an estimate; otherwise it holds the latest one
  // asked for, and only that one is recorded.
  std::optional<input_budget::Estimate> last;
  context.estimate = [&](const h::Conversation& history, std::string_view system_prompt,
                         const std::vector<std::string>& tools) {
    last = estimator_.estimate(history, *prompt, system_prompt.size(), tools);
    return last->estimated_input_tokens;
  };

  auto prepared = host_->budget->with([&](ChatResponseBudget& budget) {
    context.guard_stop = host_->turn_state.with([](TurnState& s) { return s.loop_guard.stop_reason(); });
    return prepare_request(budget, scope, h::Conversation(messages.begin(), messages.end()), context);
  });
  if (!prepared) return std::unexpected(h::Error::other(std::move(prepared.error())));
  tools_withheld_ = prepared->tools_withheld;
  if (prepared->notice) host_->stop_reason.set(*prepared->notice);
  if (last) estimator_.record_estimate(model_call, *last, limits_.answer_reserve);

  if (auto replaced = session_.replace_tool_results(prepared->conversation); !replaced)
    return std::unexpected(replaced.error());
  host_->offered_tools.set(std::move(prepared->offered_tools));
  session_.configure(prepared->system_prompt);
  // Starts the call with an empty text. StreamReport counts on this and sends nothing until a
  // non-empty piece arrives.
  host_->send(AssistantText{});
  return {};
}

std::expected<void, h::Error> PolicyModel::report_turn(const std::expected<h::TurnOutput, h::Error>& outcome) {
  // A failed call charges no usage, and success here means only that reporting worked. Tool
  // previews still open are closed as cancelled.
  if (!outcome) {
    host_->finish_preparations();
    return {};
  }
  const kit::json::Object object = usage_source_ ? usage_source_() : kit::json::Object{};
  const auto usage = h::read_token_usage(object);
  const auto& t = usage.tokens;
  estimator_.record_usage(model_call_, t);
  UsageEvent event;
  event.model_call = model_call_;
  event.reported = t.reported();
  event.input_tokens = t.input_tokens.value_or(0);
  event.output_tokens = t.output_tokens.value_or(0);
  event.total_tokens = t.total_tokens.value_or(0);
  event.cached_input_tokens = t.cached_input_tokens.value_or(0);
  event.cache_creation_input_tokens = reported_cache_creation_input_tokens(t, kit::json::Value(object));
  event.tool_use_prompt_tokens = t.tool_use_prompt_tokens.value_or(0);
  event.reasoning_tokens = t.reasoning_tokens.value_or(0);
  event.provider_cost_usd = usage.cost;
  host_->send(std::move(event));
  // The budget gets the optional counts, so it can tell a missing count from the zero that the
  // event shows.
  const auto stop = host_->budget->with(
      [&](ChatResponseBudget& budget) { return budget.record(t.input_tokens, t.output_tokens, t.total_tokens); });
  // A budget stop is dropped in one case: tools were withheld and the reply makes no calls, so it
  // is kept as the answer.
  if (stop && (!tools_withheld_ || !outcome->calls.empty())) return std::unexpected(h::Error::other(*stop));
  if (outcome->calls.empty()) answer_ = outcome->text;
  return {};
}

}  // namespace ilvo::host
