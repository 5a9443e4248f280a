// Building and configuring the native session, user turns and the request
// text. Tool calls and results are in results.cpp.
#include "brask/harness/native/session.h"

#include <algorithm>
#include <array>

#include "kit/json/writer.h"

namespace brask::harness::native {

namespace json = kit::json;
using config::ProviderKind;

// Any provider without a case of its own shares the chat completions shape, so a newly added
// ProviderKind lands there unless it gets its own case.
Dialect dialect_of(ProviderKind kind) {
  switch (kind) {
  case ProviderKind::openai: return Dialect::responses;
  case ProviderKind::anthropic: return Dialect::messages;
  case ProviderKind::gemini: return Dialect::gemini;
  case ProviderKind::ollama: return Dialect::ollama;
  default: return Dialect::chat_completions;
  }
}

namespace {

// Only a starting cap: set_output_limit replaces it or takes it out again.
constexpr std::uint64_t default_output_tokens = 8192;

// This must name the same key that provider::payload fills for the dialect, because create looks
// the conversation up under it and append_request_text matches on it. The default covers messages,
// ollama and chat completions.
std::string_view conversation_key_of(Dialect d) {
  switch (d) {
  case Dialect::responses: return "input";
  case Dialect::gemini: return "contents";
  default: return "messages";
  }
}

json::Value gemini_text_parts(std::string_view text) {
  return json::Object{{"parts", json::Array{json::Object{{"text", text}}}}};
}

// The object under `key`, made an empty object first when it is anything else.
json::Object& object_member(json::Object& o, std::string_view key) {
  auto& v = o[key];
  if (!v.is_object()) v = json::Object{};
  return v.as_object();
}

// The host provider parameters every dialect accepts ("store" is checked).
constexpr std::array<std::string_view, 9> copied_parameters = {
    "provider",         "reasoning",        "max_tokens",
    "service_tier",     "cache_control",    "reasoning_effort",
    "prompt_cache_key", "max_completion_tokens", "prompt_cache_retention"};

// The parameters come by value so that the Gemini branch of set_tools can pass an edited copy,
// while the chat completions branch passes the schema as it is.
json::Value function_form(const ToolDefinition& t, json::Value parameters) {
  return json::Object{{"name", t.name}, {"description", t.description}, {"parameters", std::move(parameters)}};
}

}  // namespace

Session::Session(ProviderKind kind, std::string_view path, json::Object body, json::Array conversation)
    : kind_(kind), dialect_(dialect_of(kind)), path_(path), body_(std::move(body)),
      conversation_(std::move(conversation)) {}

std::string_view Session::conversation_key() const { return conversation_key_of(dialect_); }

// The conversation ends up in two places: conversation_ is the live list that later turns extend,
// and the array left in body_ under the same key merely holds its position for
// append_request_text. Fails when the payload cannot be built or has no array under the dialect's
// key.
std::expected<Session, Error> Session::create(ProviderKind kind, const provider::ChatRequest& request,
                                              std::string_view instructions, provider::OpenAIModelLookup lookup) {
  auto base = provider::payload(kind, request, lookup);
  if (!base) return std::unexpected(Error::payload(base.error()));
  const auto* conversation = base->body.find(conversation_key_of(dialect_of(kind)));
  if (!conversation || !conversation->is_array()) return std::unexpected(Error::of(Error::Kind::missing_conversation));
  // Copied before the next line moves the body, since the pointer refers into it.
  json::Array items = conversation->as_array();
  Session s(kind, base->path, std::move(base->body), std::move(items));
  s.set_instructions(instructions);
  switch (s.dialect_) {
  case Dialect::responses:
    // Asks for the reasoning items in encrypted form, so that a later request can carry them back
    // without the provider storing the response; set_parameters accepts no "store" but false.
    s.body_.insert_or_assign("include", json::Array{"reasoning.encrypted_content"});
    s.body_.insert_or_assign("max_output_tokens", default_output_tokens);
    break;
  case Dialect::gemini:
    // This replaces the whole generationConfig, whereas set_output_limit later edits just the one
    // key inside it.
    s.body_.insert_or_assign("generationConfig", json::Object{{"maxOutputTokens", default_output_tokens}});
    break;
  case Dialect::ollama:
    s.body_.insert_or_assign("options", json::Object{{"num_predict", default_output_tokens}});
    break;
  case Dialect::messages:  // the base body carries its cap already
  case Dialect::chat_completions: break;
  }
  return s;
}

// Safe to repeat, as each call overwrites the previous text. Three dialects keep it in a body
// field; for the other two it lives inside conversation_, whose first item has its content
// replaced without a look at its role, so that item must stay the system message.
void Session::set_instructions(std::string_view instructions) {
  switch (dialect_) {
  case Dialect::responses: body_.insert_or_assign("instructions", instructions); break;
  case Dialect::messages: body_.insert_or_assign("system", instructions); break;
  case Dialect::gemini: body_.insert_or_assign("systemInstruction", gemini_text_parts(instructions)); break;
  case Dialect::ollama:
  case Dialect::chat_completions:
    // The base conversation always starts with the system message.
    if (!conversation_.empty() && conversation_.front().is_object())
      conversation_.front().as_object().insert_or_assign("content", instructions);
    break;
  }
}

// The old cap is erased first, so an empty limit means the request carries none. For Gemini a
// limit of 1000 gives generationConfig.maxOutputTokens = 1000 and leaves the other members of
// generationConfig alone; with no limit the object stays, possibly empty.
void Session::set_output_limit(std::optional<std::uint64_t> limit) {
  json::Object* target = &body_;
  std::string_view key = "max_tokens";
  switch (dialect_) {
  case Dialect::responses: key = "max_output_tokens"; break;
  case Dialect::gemini:
    target = &object_member(body_, "generationConfig");
    key = "maxOutputTokens";
    break;
  case Dialect::ollama:
    target = &object_member(body_, "options");
    key = "num_predict";
    break;
  case Dialect::messages:
  case Dialect::chat_completions: break;
  }
  target->erase_ordered(key);
  if (limit) target->insert_or_assign(std::string(key), *limit);
}

// Replaces the whole tool list rather than adding to it; an empty span leaves no "tools" key. The
// old list goes before the check, so after an error the body has no tools. strict_tools_ is read
// while the list is built and so must be set beforehand.
std::expected<void, Error> Session::set_tools(std::span<const ToolDefinition> tools) {
  body_.erase_ordered("tools");
  if (tools.empty()) return {};
  // All schemas are checked before any is used, which is what lets the Gemini branch call
  // as_object without a test.
  for (const auto& t : tools)
    if (!t.parameters.is_object()) return std::unexpected(Error::tool_parameters(t.name));
  json::Array list;
  list.reserve(tools.size());
  switch (dialect_) {
  case Dialect::responses:
    for (const auto& t : tools) {
      json::Object o{{"type", "function"},
                     {"name", t.name},
                     {"parameters", strict_tools_ ? strict_schema(t.parameters) : t.parameters},
                     {"strict", strict_tools_}};
      if (!t.description.empty()) o.insert_or_assign("description", t.description);
      list.push_back(std::move(o));
    }
    break;
  case Dialect::messages:
    for (const auto& t : tools)
      list.push_back(json::Object{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    break;
  case Dialect::gemini: {
    json::Array declarations;
    declarations.reserve(tools.size());
    for (const auto& t : tools) {
      json::Value parameters = t.parameters;
      // Edits the local copy, so the caller's definition keeps the key; only the top level of the
      // schema is touched.
      parameters.as_object().erase_ordered("additionalProperties");
      declarations.push_back(function_form(t, std::move(parameters)));
    }
    // Gemini gets a single entry holding all the declarations: three tools still make a list of
    // one.
    list.push_back(json::Object{{"functionDeclarations", std::move(declarations)}});
    break;
  }
  case Dialect::ollama:
  case Dialect::chat_completions:
    for (const auto& t : tools)
      list.push_back(json::Object{{"type", "function"}, {"function", function_form(t, t.parameters)}});
    break;
  }
  body_.insert_or_assign("tools", std::move(list));
  return {};
}

// Entries are applied one by one, so those ahead of a refused key are already in body_ when the
// error returns. An accepted value replaces a body field of the same name.
std::expected<void, Error> Session::set_parameters(const json::Value& parameters) {
  const auto* object = parameters.if_object();
  if (!object) return std::unexpected(Error::of(Error::Kind::parameters_not_object));
  for (const auto& [key, value] : *object) {
    if (key == "store") {
      const auto* b = value.if_bool();
      // Only a literal false passes; true, null or a string is refused, and the accepted false is
      // copied into the body like the rest.
      if (!b || *b) return std::unexpected(Error::of(Error::Kind::storage_enabled));
    } else if (std::ranges::find(copied_parameters, key) == copied_parameters.end()) {
      return std::unexpected(Error::unsupported_parameter(key));
    }
    body_.insert_or_assign(key, value);
  }
  return {};
}

json::Value Session::user_text_message(std::string_view text) const {
  if (dialect_ == Dialect::gemini) return json::Object{{"role", "user"}, {"parts", json::Array{json::Object{{"text", text}}}}};
  return json::Object{{"role", "user"}, {"content", text}};
}

void Session::append_user(std::string_view text) { conversation_.push_back(user_text_message(text)); }

// Writes the fields in the body's own order and swaps in conversation_ when it reaches the
// conversation key, so the stale array in body_ is never sent. Without that key in body_ the turns
// would be left out; create refuses a body that lacks it.
void Session::append_request_text(std::string& out) const {
  const std::string_view key = conversation_key();
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : body_) {
    if (!first) out.push_back(',');
    first = false;
    json::append_escaped(out, k);
    out.push_back(':');
    if (k == key) {
      out.push_back('[');
      for (std::size_t i = 0; i < conversation_.size(); ++i) {
        if (i) out.push_back(',');
        json::append_compact(out, conversation_[i]);
      }
      out.push_back(']');
    } else {
      json::append_compact(out, v);
    }
  }
  out.push_back('}');
}

// After a request of 80,000 bytes the next buffer starts at 80,000 + 10,000 + 4,096 = 94,096
// bytes.
std::string Session::request_text() const {
  std::string out;
  // Requests only grow between turns (compaction aside), so the last size is
  // a good first capacity and the buffer rarely moves while it is written.
  out.reserve(last_request_size_ + last_request_size_ / 8 + 4096);
  append_request_text(out);
  last_request_size_ = out.size();
  return out;
}

}  // namespace brask::harness::native
