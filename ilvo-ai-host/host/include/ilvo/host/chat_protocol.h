// The `chat` command's lines: one request per line on standard input, one
// event per line on standard output.
//
// A request is an object tagged by "type" (anywhere in the object); every
// member is checked by the record reader, so a bad line gets the reader's
// message and position. An event is written compactly with "type" first,
// strings escaped only where JSON requires it, one write per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "ilvo/host/chat_turn.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/provider_kind.h"
#include "kit/json/record.h"

namespace ilvo::host {

// ---------------------------------------------------------------- requests

// The page the user looks at when sending a prompt.
struct ChatCurrentPageContext {
  std::optional<std::string> session_id;
  std::optional<std::string> url;
  std::uint64_t revision = 0;
  friend bool operator==(const ChatCurrentPageContext&, const ChatCurrentPageContext&) = default;
};

inline constexpr std::uint64_t default_response_call_limit = 64;
inline constexpr std::uint64_t max_response_call_limit = 512;
inline constexpr std::string_view response_call_limit_message = "response_call_limit must be from 1 through 512";

namespace chat_request {

struct Prompt {
  std::string content;
  std::optional<std::string> system_prompt;
  std::optional<ChatCurrentPageContext> current_page;
  std::optional<ChatSearchProvider> search_provider;
  std::optional<std::uint64_t> response_token_budget;  // absent or 0: no token limit
  std::optional<std::uint64_t> response_call_limit;    // 1..512, absent: 64
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

struct Restore {
  std::vector<ChatHistoryMessage> messages;
  friend bool operator==(const Restore&, const Restore&) = default;
};

struct Clear {
  friend bool operator==(const Clear&, const Clear&) = default;
};

}  // namespace chat_request

using ChatRequest = std::variant<chat_request::Prompt, chat_request::Restore, chat_request::Clear>;

// One request line, its line end already removed. The error is the reader's
// message, with its position when it has one.
std::expected<ChatRequest, std::string> parse_chat_request(std::string_view line);

// ------------------------------------------------------------------ events

enum class ChatActivityStatus : std::uint8_t { running, completed, failed };

struct ChatImage {
  std::string mime_type;
  std::string data;
  friend bool operator==(const ChatImage&, const ChatImage&) = default;
};

// The shown record of a tool call as the chat writes it.
struct ChatAction {
  std::string id;
  std::string tool_name;
  std::string status;
  std::string arguments;
  std::optional<std::string> output;
  bool output_truncated = false;
  std::optional<std::vector<ChatImage>> images;  // absent when there are none
  friend bool operator==(const ChatAction&, const ChatAction&) = default;
};

namespace chat_event {

struct Ready {
  ProviderKind provider = ProviderKind::openai;
  std::string model;
  std::optional<std::string> session_id;  // written as null for a workspace chat
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct AssistantProgress {
  std::string content;
  friend bool operator==(const AssistantProgress&, const AssistantProgress&) = default;
};
struct Activity {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  ChatActivityStatus status = ChatActivityStatus::running;
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct ActivityEvent {
  Activity activity;
  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};
struct ActionEvent {
  ChatAction action;
  friend bool operator==(const ActionEvent&, const ActionEvent&) = default;
};
struct Usage {
  UsageEvent usage;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct Assistant {
  std::string content;
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
struct Restored {
  friend bool operator==(const Restored&, const Restored&) = default;
};
struct Cleared {
  friend bool operator==(const Cleared&, const Cleared&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace chat_event

using ChatEvent = std::variant<chat_event::Ready, chat_event::AssistantProgress, chat_event::ActivityEvent,
                               chat_event::ActionEvent, chat_event::Usage, chat_event::Assistant, chat_event::Restored,
                               chat_event::Cleared, chat_event::Error>;

// The chat event a host event of a running prompt becomes.
ChatEvent chat_event_of(const HostEvent& event);

// Appends the event's line, its line feed included.
void append_chat_event_line(std::string& out, const ChatEvent& event);
// The same bytes as the line of `chat_event_of(event)`; progress text is
// written from the host's own string, never copied first.
void append_host_event_line(std::string& out, const HostEvent& event);

// Standard output of the chat, held by the chat for its whole length. Only
// the thread that runs the chat writes to it: a prompt's events are written
// by the thread that waits for its turn, so lines never interleave.
class ChatOutput {
 public:
  explicit ChatOutput(int fd);
  ChatOutput(const ChatOutput&) = delete;
  ChatOutput& operator=(const ChatOutput&) = delete;

  // One write of the whole line (retried when interrupted or short); the
  // descriptor is unbuffered, so the line has reached the reader when this
  // returns.
  std::expected<void, std::error_code> write_line(const ChatEvent& event);
  // The bytes of `append_host_event_line`.
  std::expected<void, std::error_code> write_host_event(const HostEvent& event);
  // The text of the last progress line written (empty before the first).
  const std::string& progress_text() const { return progress_text_; }

 private:
  std::expected<void, std::error_code> write_parts(std::string_view a, std::string_view b, std::string_view c);
  std::expected<void, std::error_code> write_progress(std::string_view text);
  int fd_;
  std::string buffer_;
  // Each progress line repeats the answer so far: the last text and its
  // escaped form are kept, so a text that extends it has only its new bytes
  // escaped, and the line goes out in three pieces without being assembled.
  std::string progress_head_, progress_tail_;  // around the escaped content
  std::string progress_text_, progress_escaped_;
};

// RunError::ChatIo when the line cannot be written.
std::expected<void, RunError> write_chat_event(ChatOutput& output, const ChatEvent& event);
std::expected<void, RunError> forward_host_event(ChatOutput& output, const HostEvent& event);

}  // namespace ilvo::host

template <>
inline constexpr auto kit::json::record<ilvo::host::ChatCurrentPageContext> = [] {
  using namespace kit::json;
  using C = ilvo::host::ChatCurrentPageContext;
  return Record{"ChatCurrentPageContext", deny_unknown, optional("session_id", &C::session_id, omit_when_absent),
                optional("url", &C::url, omit_when_absent), field("revision", &C::revision)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_request::Prompt> = [] {
  using namespace kit::json;
  using P = ilvo::host::chat_request::Prompt;
  return Record{"Prompt",
                deny_unknown,
                field("content", &P::content),
                optional("system_prompt", &P::system_prompt, omit_when_absent),
                optional("current_page", &P::current_page, omit_when_absent),
                optional("search_provider", &P::search_provider, omit_when_absent),
                optional("response_token_budget", &P::response_token_budget, omit_when_absent),
                optional("response_call_limit", &P::response_call_limit, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_request::Restore> = [] {
  using namespace kit::json;
  using R = ilvo::host::chat_request::Restore;
  return Record{"Restore", deny_unknown, field("messages", &R::messages)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_request::Clear> =
    kit::json::Record{"Clear", kit::json::deny_unknown};

template <>
inline constexpr auto kit::json::tagged<ilvo::host::ChatRequest> =
    kit::json::Tagged<3>{"ChatRequest", "type", {"prompt", "restore", "clear"}};

template <>
inline constexpr auto kit::json::enumeration<ilvo::host::ChatActivityStatus> = [] {
  using S = ilvo::host::ChatActivityStatus;
  return kit::json::Enum<S, 3>{"ChatActivityStatus",
                               {{{"running", S::running}, {"completed", S::completed}, {"failed", S::failed}}}};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::ChatImage> = [] {
  using namespace kit::json;
  using I = ilvo::host::ChatImage;
  return Record{"ChatImage", field("mime_type", &I::mime_type), field("data", &I::data)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::ChatAction> = [] {
  using namespace kit::json;
  using A = ilvo::host::ChatAction;
  return Record{"ChatAction",
                field("id", &A::id),
                field("tool_name", &A::tool_name),
                field("status", &A::status),
                field("arguments", &A::arguments),
                optional("output", &A::output, omit_when_absent),
                field("output_truncated", &A::output_truncated),
                optional("images", &A::images, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::UsageEvent> = [] {
  using namespace kit::json;
  using U = ilvo::host::UsageEvent;
  return Record{"UsageEvent",
                field("model_call", &U::model_call),
                field("reported", &U::reported),
                field("input_tokens", &U::input_tokens),
                field("output_tokens", &U::output_tokens),
                field("total_tokens", &U::total_tokens),
                field("cached_input_tokens", &U::cached_input_tokens),
                field("cache_creation_input_tokens", &U::cache_creation_input_tokens),
                field("tool_use_prompt_tokens", &U::tool_use_prompt_tokens),
                field("reasoning_tokens", &U::reasoning_tokens),
                optional("provider_cost_usd", &U::provider_cost_usd, omit_when_absent),
                optional("local_decision", &U::local_decision, omit_when_absent)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Ready> = [] {
  using namespace kit::json;
  using R = ilvo::host::chat_event::Ready;
  return Record{"Ready", field("provider", &R::provider), field("model", &R::model),
                field("session_id", &R::session_id)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::AssistantProgress> = [] {
  using namespace kit::json;
  using P = ilvo::host::chat_event::AssistantProgress;
  return Record{"AssistantProgress", field("content", &P::content)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Activity> = [] {
  using namespace kit::json;
  using A = ilvo::host::chat_event::Activity;
  return Record{"Activity", field("id", &A::id), field("title", &A::title),
                optional("detail", &A::detail, omit_when_absent), field("status", &A::status)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::ActivityEvent> = [] {
  using namespace kit::json;
  using A = ilvo::host::chat_event::ActivityEvent;
  return Record{"ActivityEvent", field("activity", &A::activity)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::ActionEvent> = [] {
  using namespace kit::json;
  using A = ilvo::host::chat_event::ActionEvent;
  return Record{"ActionEvent", field("action", &A::action)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Usage> = [] {
  using namespace kit::json;
  using U = ilvo::host::chat_event::Usage;
  return Record{"Usage", field("usage", &U::usage)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Assistant> = [] {
  using namespace kit::json;
  using A = ilvo::host::chat_event::Assistant;
  return Record{"Assistant", field("content", &A::content)};
}();

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Restored> = kit::json::Record{"Restored"};

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Cleared> = kit::json::Record{"Cleared"};

template <>
inline constexpr auto kit::json::record<ilvo::host::chat_event::Error> = [] {
  using namespace kit::json;
  using E = ilvo::host::chat_event::Error;
  return Record{"Error", field("message", &E::message)};
}();

template <>
inline constexpr auto kit::json::tagged<ilvo::host::ChatEvent> = kit::json::Tagged<9>{
    "ChatEvent",
    "type",
    {"ready", "assistant_progress", "activity", "action", "usage", "assistant", "restored", "cleared", "error"}};
