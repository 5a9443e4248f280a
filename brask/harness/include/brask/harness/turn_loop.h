// The turn loop between a host, which offers and runs tools, and a model,
// which owns the conversation session. Both are bound statically.
//
// A run is one blocking call on the caller's thread. It owns a stop token
// of its own, stopped by the caller's token and by a deadline watcher;
// every wait of the run (the model turn, a tool call) is given that token
// and must return soon after it is stopped. A stopped run then returns the
// deadline message, or `Error::Kind::stopped` when the caller stopped it.
//
// The seams:
// - Host: `tools()`, `call_tool(call, token)` and optionally
//   `unavailable_tool(call)` (by default the run fails naming the tool).
//   Blocking tool bodies run on workers awaited with the token
//   (`kit::sync::run_on_worker`), so a deadline does not wait for them.
// - Model: `session()`, `conversation()`, `report_turn(outcome)`,
//   `results(results)`; optionally `compact_conversation()` (a conversation
//   after compaction, or none) and `prepare(messages, prompt, turn)`.
// - Turn: `turn(session, tools, token)`, one model turn. The provider and
//   local turns bind their event sink into it. A turn ends by handing its
//   reply to `Session::append_assistant_turn`.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brask/harness/error.h"
#include "brask/harness/message.h"
#include "brask/harness/native/tools.h"
#include "brask/harness/session.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/text/unicode.h"

namespace brask::harness {

struct RunLimits {
  std::uint64_t model_turns = 0;         // > 0
  std::uint64_t tool_calls = 0;          // summed over the run
  std::chrono::nanoseconds deadline{0};  // > 0; for the whole run
};

// The reply of one model turn: its text (possibly empty) and tool calls.
struct TurnOutput {
  std::string text;
  std::vector<native::ToolCall> calls;
};

// What a host answers for one tool call.
struct ToolOutput {
  std::string text;
  std::vector<native::ToolImage> images;
  bool is_error = false;
};

template <class H>
concept Host = requires(H& h, const native::ToolCall& call, std::stop_token stop) {
  { h.tools() } -> std::same_as<std::expected<std::vector<native::ToolDefinition>, Error>>;
  { h.call_tool(call, stop) } -> std::same_as<std::expected<ToolOutput, Error>>;
};

template <class M>
concept Model = requires(M& m, const std::expected<TurnOutput, Error>& outcome,
                         std::vector<native::ToolCallResult> results) {
  { m.session() } -> std::same_as<Session&>;
  { m.conversation() } -> std::same_as<Conversation>;
  { m.report_turn(outcome) } -> std::same_as<std::expected<void, Error>>;
  { m.results(std::move(results)) } -> std::same_as<std::expected<void, Error>>;
};

template <class T>
concept ModelTurn = requires(T& turn, Session& session, std::span<const native::ToolDefinition> tools,
                             std::stop_token stop) {
  { turn(session, tools, stop) } -> std::same_as<std::expected<TurnOutput, Error>>;
};

// The run's own stop token: stopped by the caller's token, or by a watcher
// thread at the deadline (none when the deadline cannot be represented). A
// watcher the system cannot start leaves the run without its deadline, so
// the run must not begin: `failed()` holds the error.
class RunControl {
 public:
  RunControl(std::stop_token caller, std::chrono::nanoseconds deadline);
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The error a stopped run ends with; nothing while it may go on.
  std::optional<Error> ended() const;
  // The error of a watcher that could not start; nothing when it runs.
  const std::optional<Error>& failed() const { return failed_; }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::atomic<bool> deadline_passed_ = false;
  std::optional<std::stop_callback<Forward>> forward_;
  std::optional<Error> failed_;
  std::jthread watcher_;
};

// The checks a turn's tool definitions must pass, in the host's order.
std::expected<void, Error> check_tool_definitions(std::span<const native::ToolDefinition> tools);
// The checks every call of a reply must pass before any runs; the parsed
// arguments of each call in order.
std::expected<std::vector<kit::json::Value>, Error> check_tool_calls(std::span<const native::ToolCall> calls);
// The model's record of one executed call.
std::expected<native::ToolCallResult, Error> tool_call_result(const native::ToolCall& call,
                                                              const kit::json::Value& arguments, ToolOutput output);

// Runs turns until the model answers without tool calls, a limit or check
// fails, the deadline passes or the caller stops. The answer and the
// conversation stay with the model.
template <Host H, Model M, ModelTurn T>
std::expected<void, Error> run_agent_turns(H& host, M& model, const RunLimits& limits, T&& turn,
                                           std::stop_token stop = {}) {
  using Kind = Error::Kind;
  if (limits.model_turns == 0 || limits.deadline <= std::chrono::nanoseconds::zero())
    return std::unexpected(Error::of(Kind::limits_not_positive));
  RunControl control(stop, limits.deadline);
  if (control.failed()) return std::unexpected(*control.failed());
  if (model.conversation().empty()) return std::unexpected(Error::of(Kind::empty_conversation));
  std::uint64_t executed = 0;

  for (std::uint64_t t = 1;; ++t) {
    if (auto e = control.ended()) return std::unexpected(*e);
    // The messages before the prompt and the prompt, as the model sees them.
    Conversation messages = model.conversation();
    if constexpr (requires { model.compact_conversation(); }) {
      auto compacted = model.compact_conversation();
      if (!compacted) return std::unexpected(compacted.error());
      if (*compacted) {
        if ((*compacted)->empty()) return std::unexpected(Error::of(Kind::compacted_empty));
        messages = std::move(**compacted);
      }
    }
    const MessagePtr prompt = messages.back();
    messages.pop_back();
    if constexpr (requires { model.prepare(std::span<const MessagePtr>(messages), prompt, t); }) {
      if (auto prepared = model.prepare(std::span<const MessagePtr>(messages), prompt, t); !prepared)
        return std::unexpected(prepared.error());
    }

    auto tools = host.tools();
    if (!tools) return std::unexpected(tools.error());
    if (auto checked = check_tool_definitions(*tools); !checked) return std::unexpected(checked.error());

    std::expected<TurnOutput, Error> outcome =
        turn(model.session(), std::span<const native::ToolDefinition>(*tools), control.token());
    if (auto e = control.ended()) return std::unexpected(*e);
    auto reported = model.report_turn(outcome);
    if (!outcome) return std::unexpected(outcome.error());
    if (!reported) return std::unexpected(reported.error());

    const auto& calls = outcome->calls;
    if (calls.empty()) {
      if (kit::text::trim(outcome->text).empty()) return std::unexpected(Error::of(Kind::no_text_or_calls));
      return {};
    }
    const std::uint64_t left = executed >= limits.tool_calls ? 0 : limits.tool_calls - executed;
    if (left < calls.size()) return std::unexpected(Error::tool_limit(limits.tool_calls));
    if (t == limits.model_turns) return std::unexpected(Error::of(Kind::turn_limit));
    auto arguments = check_tool_calls(calls);
    if (!arguments) return std::unexpected(arguments.error());

    // Calls of tools not offered this turn are answered by the host, never run.
    std::unordered_set<std::string_view> offered;
    for (const auto& tool : *tools) offered.insert(tool.name);
    std::vector<std::optional<ToolOutput>> rejected(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (offered.contains(calls[i].name)) continue;
      if constexpr (requires { host.unavailable_tool(calls[i]); }) {
        auto answer = host.unavailable_tool(calls[i]);
        if (!answer) return std::unexpected(answer.error());
        rejected[i] = std::move(*answer);
      } else {
        return std::unexpected(Error::unavailable_tool(calls[i].name));
      }
    }

    executed += calls.size();
    std::vector<native::ToolCallResult> results;
    results.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::expected<ToolOutput, Error> output =
          rejected[i] ? std::move(*rejected[i]) : host.call_tool(calls[i], control.token());
      if (auto e = control.ended()) return std::unexpected(*e);
      if (!output) return std::unexpected(output.error());
      auto result = tool_call_result(calls[i], (*arguments)[i], std::move(*output));
      if (!result) return std::unexpected(result.error());
      results.push_back(std::move(*result));
    }
    if (auto recorded = model.results(std::move(results)); !recorded) return std::unexpected(recorded.error());
  }
}

}  // namespace brask::harness
