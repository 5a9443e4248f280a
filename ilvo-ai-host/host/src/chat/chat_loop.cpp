/*
 * Serves a chat over request lines and event lines. run_chat checks the provider and waits until
 * the client is ready, then chat_loop builds one Chat, whose run() announces itself and reads
 * until the input ends. Each valid line is parsed and sent to the apply overload for its request
 * type. A prompt works on proposed context and a copy of the history, and both are committed only
 * after the run succeeds. Refused requests are answered with an error event and the loop goes on;
 * an error returned from a handler ends the chat.
 */
#include "ilvo/host/chat_loop.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ilvo/host/browser_host.h"
#include "ilvo/host/chat_protocol.h"
#include "ilvo/host/chat_turn.h"
#include "ilvo/host/observation_scope.h"
#include "ilvo/host/prompt_run.h"
#include "ilvo/host/tool_bodies.h"
#include "kit/sys/environment.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ilvo::host {
namespace {

namespace harness = brask::harness;
using History = std::vector<brask::provider::Message>;

// The read error of a request line that is not UTF-8.
class ChatInputCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "chat input"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

// The category is static because an error_code keeps only a pointer to it. The value is 1 because
// an error_code of 0 would test as no error.
std::error_code invalid_utf8() {
  static const ChatInputCategory category;
  return {1, category};
}

std::string invalid_request(std::string_view reason) { return "Invalid chat request: " + std::string(reason); }

// The prompts' settings, with the pace of streamed text from
// ILVO_CHAT_PROGRESS_INTERVAL_MS when it holds a whole number of
// milliseconds from 1 to an hour (a test aid; anything else is ignored).
PromptRunSettings prompt_settings(const ChatSettings& settings) {
  PromptRunSettings prompt = settings.prompt;
  constexpr std::uint64_t longest = 3'600'000;
  if (const auto text = settings.env.get("ILVO_CHAT_PROGRESS_INTERVAL_MS"))
    if (const auto ms = kit::sys::number_setting(*text, 1, longest))
      prompt.progress.interval = std::chrono::milliseconds(*ms);
  return prompt;
}

// One chat: its output and the state that outlives a request (history,
// harness session, turn context, context text, observation scope).
class Chat {
 public:
  // Both arguments are kept by reference, so they must outlive the chat.
  Chat(ChatCommand& command, const ChatSettings& settings)
      : command_(command),
        settings_(settings),
        prompt_settings_(prompt_settings(settings)),
        output_(command.output_fd),
        scope_(ObservationScope::create()) {
    if (settings.delegate_configuration) scope_->delegate_configs.set(settings.delegate_configuration(command));
  }

  // Returns success only when the input ends. Read errors, invalid UTF-8 and failures passed up by
  // a handler end the chat with an error.
  std::expected<void, RunError> run() {
    if (auto ready = write(chat_event::Ready{command_.options.provider, command_.options.model, command_.session_id});
        !ready)
      return ready;
    for (;;) {
      auto line = command_.input.read_bounded_line(settings_.line_limit);
      if (!line) return std::unexpected(RunError::chat_io(line.error()));
      using Kind = InputLines::Line::Kind;
      std::expected<void, RunError> handled;
      switch (line->kind) {
        case Kind::end:
          return {};
        case Kind::too_long:
          // An oversized line costs one error event, and the loop reads on.
          handled = error(
              invalid_request("the request line is longer than " + std::to_string(settings_.line_limit) + " bytes"));
          break;
        case Kind::unterminated:
          if (!kit::text::is_valid_utf8(line->text)) return std::unexpected(RunError::chat_io(invalid_utf8()));
          // The input has ended: the next read finishes the chat.
          handled = error(invalid_request("the request line ended without a line feed"));
          break;
        case Kind::line:
          // Invalid UTF-8 is treated like a failed read: it ends the chat instead of being
          // answered with an error event.
          if (!kit::text::is_valid_utf8(line->text)) return std::unexpected(RunError::chat_io(invalid_utf8()));
          handled = handle(line->text);
          break;
      }
      if (!handled) return handled;
    }
  }

 private:
  std::expected<void, RunError> write(const ChatEvent& event) { return write_chat_event(output_, event); }
  std::expected<void, RunError> error(std::string message) { return write(chat_event::Error{std::move(message)}); }

  std::expected<void, RunError> handle(std::string_view line) {
    auto request = parse_chat_request(line);
    if (!request) return error(invalid_request(request.error()));
    // The request is passed as a mutable reference so that the prompt overload can move its
    // content into the history.
    return std::visit([this](auto& r) { return apply(r); }, *request);
  }

  std::expected<void, RunError> apply(chat_request::Prompt& prompt);

  std::expected<void, RunError> apply(const chat_request::Restore& restore) {
    slot_.reset();
    // The old session is already gone here, and a rejected list ends the chat, unlike a refused
    // prompt, which only gets an error event.
    auto accepted = restored_chat_history(restore.messages);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    history_ = harness_messages_to_history(*accepted);
    // State and text are reset together, since the text describes the page recorded in the state.
    // The next prompt then proposes its context from an empty state.
    context_ = {};
    context_text_.clear();
    return write(chat_event::Restored{});
  }

  std::expected<void, RunError> apply(const chat_request::Clear&) {
    history_.clear();
    slot_.reset();
    context_ = {};
    context_text_.clear();
    scope_->begin_turn(std::nullopt);
    return write(chat_event::Cleared{});
  }

  ChatCommand& command_;
  const ChatSettings& settings_;
  const PromptRunSettings prompt_settings_;
  ChatOutput output_;
  std::shared_ptr<ObservationScope> scope_;
  // Plain texts only. A successful prompt adds a user and assistant pair; restore replaces the
  // list and clear empties it.
  History history_;
  // Handed to run_prompt_session by reference, so a session can carry over to the next prompt.
  // Restore and clear drop it, because its conversation would no longer match history_.
  std::optional<harness::Session> slot_;
  ChatTurnContextState context_;
  std::string context_text_;
};

// The checks that can refuse the prompt come first, so a refusal leaves session, scope and history
// as they were.
std::expected<void, RunError> Chat::apply(chat_request::Prompt& prompt) {
  if (kit::text::trim(prompt.content).empty()) return error("The prompt must not be empty.");
  std::optional<ChatCurrentPage> page;
  if (prompt.current_page) page = ChatCurrentPage{prompt.current_page->url, prompt.current_page->revision};
  auto proposal = context_.proposed_update(prompt.system_prompt, page, prompt.search_provider);
  if (!proposal) return error(std::move(proposal.error()));

  // A live session already holds the earlier conversation, so it is brought up to date in place:
  // outdated page results are replaced in a copy, the copy is put back, and only then is the new
  // user message added. A failure in either step ends the chat.
  if (slot_) {
    auto conversation = slot_->conversation();
    tombstone_stale_page_results(conversation);
    if (auto replaced = slot_->replace_tool_results(conversation); !replaced)
      return std::unexpected(RunError::agent(replaced.error().to_string()));
    if (auto appended = slot_->append_user(prompt.content); !appended)
      return std::unexpected(RunError::agent(appended.error().to_string()));
  }
  scope_->begin_turn(prompt.content);

  // The turn sees the proposed context text, but the chat keeps it only
  // with the proposed state, once the turn has succeeded: a failed prompt
  // must not leave a text that describes a page the state never took.
  const std::string& turn_context = proposal->context ? *proposal->context : context_text_;
  // The session named by the prompt's page wins over the one the chat was started with. With
  // neither, pinned stays empty and the text is built from that.
  const std::optional<std::string> pinned =
      prompt.current_page && prompt.current_page->session_id ? prompt.current_page->session_id : command_.session_id;
  std::string instructions = pinned_session_text(pinned) + "\n" + turn_context;
  scope_->host_instructions.set(instructions);

  auto [sender, receiver] = host_event_channel();
  auto budget = ChatResponseBudget::configured(prompt.response_token_budget.has_value(),
                                               prompt.response_token_budget.value_or(0));
  budget.model_call_limit = prompt.response_call_limit.value_or(default_response_call_limit);
  // Each prompt gets a new host with its own sender and budget, while the observation scope is
  // shared across prompts.
  auto host =
      std::make_shared<BrowserHost>(command_.client, pinned, command_.options.images, scope_, sender, budget,
                                    std::make_shared<BrowserToolBodies>(prompt_settings_.bodies, settings_.env));
  scope_->active_prompt.set(ActivePrompt{sender, host->budget});
  // Clears the active prompt on every way out of this function, including the error returns, so
  // the scope does not keep this prompt's sender and budget.
  struct EndPrompt {
    ObservationScope& scope;
    ~EndPrompt() { scope.active_prompt.set(std::nullopt); }
  } end_prompt{*scope_};

  // A copy, so that a failed prompt leaves no unanswered question in history_.
  History messages = history_;
  messages.push_back({"user", prompt.content});
  // A progress line that repeats the prompt's last one says nothing (a
  // model call that began as the last one ended, with no text).
  bool progress_written = false;
  // The flag belongs to this prompt, but output_ remembers its progress text across prompts.
  // Without the flag, a first progress line equal to the previous prompt's last one would be
  // dropped.
  const EventWriter forward = [this, &progress_written](const HostEvent& event) {
    if (const auto* progress = std::get_if<AssistantText>(&event)) {
      if (progress_written && progress->text == output_.progress_text()) return std::expected<void, std::error_code>();
      progress_written = true;
    }
    return output_.write_host_event(event);
  };
  auto answer = run_prompt_session(std::move(messages), command_.options, host, instructions, forward, receiver, slot_,
                                   prompt_settings_);
  if (!answer) {
    // The output is gone: nothing more can be said on it.
    if (answer.error().kind() == RunError::Kind::chat_io) return std::unexpected(std::move(answer.error()));
    return error(answer.error().to_string());
  }
  // The commit starts here, after the last step that can fail before the answer is written. The
  // answer is copied into the history because the event below takes the original.
  history_.push_back({"user", std::move(prompt.content)});
  history_.push_back({"assistant", *answer});
  context_ = std::move(proposal->state);
  // turn_context refers to one of these two strings, so it must not be read after this move.
  if (proposal->context) context_text_ = std::move(*proposal->context);
  return write(chat_event::Assistant{std::move(*answer)});
}

}  // namespace

std::expected<void, RunError> run_chat(ChatCommand& command, const ChatSettings& settings) {
  if (auto valid = validate_chat_provider(command.options.provider); !valid) return valid;
  if (auto ready = wait_for_chat_ready(command.client, settings.ready_timeout, settings.ready_clock); !ready)
    return ready;
  return chat_loop(command, settings);
}

// Starts without the provider check and the wait that run_chat does. The Chat is a temporary, so
// its state ends with the call.
std::expected<void, RunError> chat_loop(ChatCommand& command, const ChatSettings& settings) {
  return Chat(command, settings).run();
}

// Any role text other than "assistant" becomes a user message.
harness::Conversation history_to_harness_messages(const History& history) {
  harness::Conversation out;
  out.reserve(history.size());
  for (const auto& [role, content] : history)
    out.push_back(harness::text_message(role == "assistant" ? harness::Role::assistant : harness::Role::user, content));
  return out;
}

// Keeps only text. System messages are dropped, roles other than assistant count as user, and a
// message without text parts still yields an entry with empty content.
History harness_messages_to_history(const harness::Conversation& messages) {
  History out;
  for (const auto& message : messages) {
    if (message->role == harness::Role::system) continue;
    std::string text;
    // A flag rather than a test for empty text, so that an empty first part still gets its
    // separator: the parts "" and "b" give a line feed followed by "b".
    bool first = true;
    for (const auto& part : message->parts) {
      const auto* t = std::get_if<harness::TextPart>(&part);
      if (!t) continue;
      if (!first) text += '\n';
      text += t->text;
      first = false;
    }
    out.push_back({message->role == harness::Role::assistant ? "assistant" : "user", std::move(text)});
  }
  return out;
}

}  // namespace ilvo::host
