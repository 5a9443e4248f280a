// The `chat` command: after the provider check and the wait for the app,
// one conversation that lasts as long as standard input stays open. Each
// request line is answered before the next is read; a prompt runs one agent
// turn over a browser host of its own, while the history, the harness
// session, the turn context and the observation scope carry over.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brask/harness/message.h"
#include "brask/provider/payload.h"
#include "ilvo/host/dispatch.h"
#include "ilvo/host/environment.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/prompt_session.h"
#include "ilvo/host/readiness.h"
#include "kit/json/value.h"

namespace ilvo::host {

// A request line may be this long, its line end not counted.
inline constexpr std::size_t chat_line_limit = std::size_t{64} * 1024 * 1024;

// The decision-model profiles offered through the delegate tool, by name.
using DelegateConfiguration = std::map<std::string, kit::json::Value>;

struct ChatSettings {
  PromptRunSettings prompt;
  Environment env = Environment::process();  // the browser tools' own settings
  std::chrono::nanoseconds ready_timeout = chat_ready_timeout;
  ReadyClock ready_clock = ReadyClock::system();
  std::size_t line_limit = chat_line_limit;
  // Builds the delegate configuration from what the dispatcher gathered;
  // empty: no profiles, so no delegate tool.
  std::function<DelegateConfiguration(const ChatCommand&)> delegate_configuration;
};

// Refuses decision providers, waits for the app, then runs `chat_loop`.
std::expected<void, RunError> run_chat(ChatCommand& command, const ChatSettings& settings = {});

// The ready event, then request lines until the input ends (success) or a
// read, a write, a refused restore or the harness session fails.
std::expected<void, RunError> chat_loop(ChatCommand& command, const ChatSettings& settings = {});

// A pair whose role is exactly "assistant" becomes an assistant message,
// any other a user message; one text part each.
brask::harness::Conversation history_to_harness_messages(const std::vector<brask::provider::Message>& history);

// User and assistant messages with their text parts joined by "\n"; other
// messages and parts are left out.
std::vector<brask::provider::Message> harness_messages_to_history(const brask::harness::Conversation& messages);

}  // namespace ilvo::host
