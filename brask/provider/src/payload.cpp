/*
 * Validates a chat request and writes it in the JSON dialect of the chosen provider. payload runs
 * check first, and the body builders rely on that: they assume known roles, at least one message
 * and bounded content. The dialects differ mainly in where the system prompt goes and how messages
 * are shaped; only the OpenAI branch also reads effort, speed and the reviewed model terms. Errors
 * are returned before any payload leaves, so a half-filled body is never handed out.
 */
#include "brask/provider/payload.h"

#include <algorithm>

#include "brask/provider/limits.h"
#include "kit/text/unicode.h"

namespace brask::provider {

namespace json = kit::json;
using config::ProviderKind;

std::string_view PayloadError::message() const {
  switch (kind_) {
    case Kind::decision_model:
      return "This is a decision model. Use decisions.evaluate instead of chat.";
    case Kind::blank_model:
      return "Choose a model before sending.";
    case Kind::messages:
      return "A chat requires user and assistant messages (maximum 1,000).";
    case Kind::too_large:
      return "This conversation is too large. Start a new chat.";
    case Kind::retired_model:
      return "This model is retired. Choose another model.";
    case Kind::unsupported_effort:
      return "Unsupported reasoning effort.";
    case Kind::unsupported_speed_for_model:
      return "Unsupported speed for this model.";
    case Kind::unsupported_speed:
      return "Unsupported speed.";
  }
  // Reached only for a value outside the enumeration; the switch itself covers each named kind.
  return "Unsupported speed.";
}

namespace {

json::Value message_object(const Message& m) { return json::Object{{"role", m.role}, {"content", m.content}}; }

// Adds no system message, because the OpenAI and Anthropic bodies that use it carry the prompt in
// a field of their own.
json::Value message_objects(std::span<const Message> messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(message_object(m));
  return out;
}

// Gemini calls the assistant "model" and wraps the text in a list of parts. Any other role would
// turn into "user", which is sound because check has let only the two roles through.
json::Value gemini_contents(std::span<const Message> messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const auto& m : messages)
    out.push_back(json::Object{{"role", m.role == "assistant" ? "model" : "user"},
                               {"parts", json::Array{json::Object{{"text", m.content}}}}});
  return out;
}

// The order decides which error a request with several problems gets: a decision service is named
// before a blank model, and that before the messages. The model is trimmed for the test only; the
// request is left as it was.
std::expected<void, PayloadError> check(ProviderKind kind, const ChatRequest& request) {
  using K = PayloadError::Kind;
  if (kind == ProviderKind::openai_decisions || kind == ProviderKind::qeth || kind == ProviderKind::tarnel)
    return std::unexpected(K::decision_model);
  if (kit::text::trim(request.model).empty()) return std::unexpected(K::blank_model);
  const auto& messages = request.conversation;
  // 1,000 messages pass and 1,001 fail. Testing the count first also bounds the loop below.
  if (messages.empty() || messages.size() > max_chat_messages) return std::unexpected(K::messages);
  std::size_t bytes = 0;
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant") return std::unexpected(K::messages);
    bytes += m.content.size();
  }
  // Counts content bytes, not characters, so "é" in UTF-8 adds 2. Roles, JSON escaping and the
  // system prompt are not counted, and a sum of exactly 2,000,000 passes.
  if (bytes > content_byte_limit) return std::unexpected(K::too_large);
  return {};
}

// An exact, case-sensitive match; an empty list accepts nothing.
bool listed(std::span<const std::string> words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// Reasoning effort and service tier, which only the Responses dialect takes.
std::expected<void, PayloadError> responses_options(const ChatRequest& request, OpenAIModelLookup lookup,
                                                    json::Object& body) {
  using K = PayloadError::Kind;
  // Only the lookup uses the lower-cased id; the body keeps the spelling of the request. An id
  // that is not in the catalog gives no terms, which is not an error in itself.
  const auto terms = lookup(kit::text::to_lower(request.model));
  // Comes before the options, so a retired model is refused even when neither effort nor speed is
  // set.
  if (terms && terms->retired) return std::unexpected(K::retired_model);
  if (request.effort) {
    // Without terms there is no list to check against, so an unreviewed model is accepted without
    // an effort but refused with one.
    if (!terms || !listed(terms->reasoning_efforts, *request.effort)) return std::unexpected(K::unsupported_effort);
    body.insert_or_assign("reasoning", json::Object{{"effort", *request.effort}});
  }
  if (request.speed) {
    const auto& speed = *request.speed;
    // "standard" needs no entry in the catalog and works for unreviewed models too. The API's word
    // for it is "default", so it is translated, while the other speeds go out unchanged.
    if (speed == "standard") {
      body.insert_or_assign("service_tier", "default");
    } else {
      // The model's list is asked first, so a made-up word such as "turbo" normally yields the
      // error about this model. The next test matters only if the catalog lists a word other than
      // the two tiers sent here.
      if (!terms || !listed(terms->speeds, speed)) return std::unexpected(K::unsupported_speed_for_model);
      if (speed != "flex" && speed != "priority") return std::unexpected(K::unsupported_speed);
      body.insert_or_assign("service_tier", speed);
    }
  }
  return {};
}

}  // namespace

json::Array payload_messages(std::span<const Message> messages) {
  json::Array out;
  // One place more than the messages, for the system entry: 1,000 messages make 1,001 objects.
  out.reserve(messages.size() + 1);
  out.push_back(json::Object{{"role", "system"}, {"content", default_chat_system_prompt}});
  for (const auto& m : messages) out.push_back(message_object(m));
  return out;
}

// The returned path views a string literal, so it stays valid after the payload is gone.
std::expected<ChatPayload, PayloadError> payload(ProviderKind kind, const ChatRequest& request,
                                                 OpenAIModelLookup lookup) {
  if (auto ok = check(kind, request); !ok) return std::unexpected(ok.error());
  ChatPayload out;
  auto& body = out.body;
  switch (kind) {
    case ProviderKind::openai:
      out.path = "responses";
      body.insert_or_assign("model", request.model);
      body.insert_or_assign("instructions", default_chat_system_prompt);
      body.insert_or_assign("input", message_objects(request.conversation));
      body.insert_or_assign("stream", true);
      // The Responses API keeps answers on the server unless told otherwise; this turns that off.
      body.insert_or_assign("store", false);
      if (auto ok = responses_options(request, lookup, body); !ok) return std::unexpected(ok.error());
      break;
    case ProviderKind::anthropic:
      out.path = "messages";
      body.insert_or_assign("model", request.model);
      body.insert_or_assign("system", default_chat_system_prompt);
      body.insert_or_assign("messages", message_objects(request.conversation));
      // The Anthropic Messages API requires an output limit, so the body cannot leave it out.
      body.insert_or_assign("max_tokens", 8192);
      body.insert_or_assign("stream", true);
      break;
    case ProviderKind::gemini:
      // The model goes into the URL, which the provider turn builds.
      out.path = "gemini";
      // Gemini contents have no system role, so the prompt travels beside them, wrapped in parts
      // like a message.
      body.insert_or_assign("systemInstruction",
                            json::Object{{"parts", json::Array{json::Object{{"text", default_chat_system_prompt}}}}});
      body.insert_or_assign("contents", gemini_contents(request.conversation));
      break;
    case ProviderKind::ollama:
      out.path = "api/chat";
      body.insert_or_assign("model", request.model);
      body.insert_or_assign("messages", payload_messages(request.conversation));
      body.insert_or_assign("stream", true);
      break;
    // Takes the remaining kinds that speak Chat Completions. The decision services would land here
    // as well, but check has already refused them.
    default:
      out.path = "chat/completions";
      body.insert_or_assign("model", request.model);
      body.insert_or_assign("messages", payload_messages(request.conversation));
      body.insert_or_assign("stream", true);
      break;
  }
  return out;
}

}  // namespace brask::provider
