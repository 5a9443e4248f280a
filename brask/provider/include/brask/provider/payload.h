// The chat request payload: a plain chat request (model, user and assistant
// messages, optional reasoning effort and speed) turned into the request body
// and endpoint path of the connection's provider. Every provider conversation
// starts from this body.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brask/provider/provider_kind.h"
#include "kit/json/value.h"

namespace brask::provider {

// The system prompt of every body (398 bytes).
inline constexpr std::string_view default_chat_system_prompt =
    "You are Brask, a personal assistant in a native macOS app. Help the user answer questions, think through "
    "everyday tasks, organize ideas, and draft text. Be clear and accurate. You have no access to personal data "
    "beyond what the user shares in this conversation. No tools are available for this request. Do not claim to "
    "inspect or change files, run local processes, or access other apps or services.";

inline constexpr std::size_t max_chat_messages = 1'000;

// One message: the role must be exactly "user" or "assistant".
struct Message {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<Message> conversation;  // oldest first
  std::optional<std::string> effort;  // reasoning effort word
  std::optional<std::string> speed;   // "standard", "flex", "priority"
};

struct ChatPayload {
  std::string_view path;  // relative, no leading "/"
  kit::json::Object body;
};

class PayloadError {
 public:
  enum class Kind : std::uint8_t {
    decision_model,
    blank_model,
    messages,
    too_large,
    retired_model,
    unsupported_effort,
    unsupported_speed_for_model,
    unsupported_speed,
  };

  PayloadError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view message() const;
  std::string to_string() const { return std::string(message()); }
  friend bool operator==(const PayloadError&, const PayloadError&) = default;

 private:
  Kind kind_;
};

// What the payload reads of one reviewed OpenAI model. The spans point into
// the built-in catalog, which lives as long as the process.
struct OpenAIModelTerms {
  bool retired = false;
  std::span<const std::string> reasoning_efforts;
  std::span<const std::string> speeds;
};

// Finds a model by its lower-cased id in the reviewed OpenAI catalog.
using OpenAIModelLookup = std::optional<OpenAIModelTerms> (*)(std::string_view lower_id);

// The lookup over the built-in catalog.
std::optional<OpenAIModelTerms> reviewed_openai_terms(std::string_view lower_id);

// Checks the request and builds body and path. Pure apart from the catalog,
// which the lookup parses on first use.
std::expected<ChatPayload, PayloadError> payload(config::ProviderKind kind, const ChatRequest& request,
                                                 OpenAIModelLookup lookup = reviewed_openai_terms);

// The conversation of the Chat Completions and Ollama bodies: the system
// message with the default prompt, then one object per message.
kit::json::Array payload_messages(std::span<const Message> messages);

}  // namespace brask::provider
