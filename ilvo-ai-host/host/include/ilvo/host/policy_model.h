// The model side of a `run` or chat response: the harness session, and the
// chat policy applied before every model call (prompt, offered tools,
// rewritten history, finalization) with the browser host's shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brask/harness/session.h"
#include "brask/harness/turn_loop.h"
#include "ilvo/host/browser_host.h"
#include "ilvo/host/chat_policy.h"
#include "ilvo/host/input_budget.h"

namespace ilvo::host {

class PolicyModel {
 public:
  PolicyModel(brask::harness::Session session, std::shared_ptr<BrowserHost> host, input_budget::Estimator estimator,
              std::string base_instructions, std::string session_text, PolicyLimits limits = {})
      : session_(std::move(session)),
        host_(std::move(host)),
        estimator_(std::move(estimator)),
        base_instructions_(std::move(base_instructions)),
        session_text_(std::move(session_text)),
        limits_(limits) {}

  brask::harness::Session& session() { return session_; }
  brask::harness::Conversation conversation() const { return session_.conversation(); }
  std::expected<void, brask::harness::Error> results(std::vector<brask::harness::native::ToolCallResult> results) {
    return session_.results(results);
  }
  std::expected<std::optional<brask::harness::Conversation>, brask::harness::Error> compact_conversation();

  // Before each model request: an error text ends the response; a failed
  // rewrite keeps the previous prompt and tools.
  std::expected<void, brask::harness::Error> prepare(std::span<const brask::harness::MessagePtr> messages,
                                                     const brask::harness::MessagePtr& prompt,
                                                     std::uint64_t model_call);

  // After each model turn: usage recorded and reported, the response
  // budget charged (its stop ends the response unless this was a final
  // answer without tool calls), the answer kept.
  std::expected<void, brask::harness::Error> report_turn(
      const std::expected<brask::harness::TurnOutput, brask::harness::Error>& outcome);
  // Where the current model call's usage object comes from (the stream
  // report of that call); none reads as no usage.
  void set_usage_source(std::function<kit::json::Object()> source) { usage_source_ = std::move(source); }
  const std::optional<std::string>& answer() const { return answer_; }

  std::uint64_t model_call() const { return model_call_; }
  bool tools_withheld() const { return tools_withheld_; }
  input_budget::Estimator& estimator() { return estimator_; }

 private:
  brask::harness::Session session_;
  std::shared_ptr<BrowserHost> host_;
  input_budget::Estimator estimator_;
  std::string base_instructions_;
  std::string session_text_;
  PolicyLimits limits_;
  std::uint64_t model_call_ = 0;
  bool tools_withheld_ = false;
  std::function<kit::json::Object()> usage_source_;
  std::optional<std::string> answer_;
};
static_assert(brask::harness::Model<PolicyModel>);

}  // namespace ilvo::host
