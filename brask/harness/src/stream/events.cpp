/*
 * Reads single provider stream events and the token usage they report. inspect_event goes by the
 * provider's dialect, passes answer text and usage to the target's callbacks, and returns true
 * when the event ends the turn. merge_usage gathers several reports into one object, and
 * read_token_usage maps the providers' differing keys to one set of counts. The lookup helpers
 * take null and give null back, so a path through missing members needs no checks on the way.
 */
#include "brask/harness/stream/events.h"

#include <cmath>
#include <limits>

#include "brask/harness/native/session.h"

namespace brask::harness {

namespace {

using kit::json::Object;
using kit::json::Value;

const Value* member(const Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }
const std::string* string_at(const Value* v) { return v ? v->if_string() : nullptr; }
const Value* first_element(const Value* v) {
  const auto* a = v ? v->if_array() : nullptr;
  return a && !a->empty() ? &a->front() : nullptr;
}
// JSON null counts as absent, so an event with "error": null is not taken for a failure.
bool present(const Value* v) { return v && !v->is_null(); }

// Only a number held as an unsigned 64-bit integer gives a value; -1, 1.5 and "12" read as absent.
std::optional<std::uint64_t> integer(const Value* v) {
  if (!v) return std::nullopt;
  const auto* n = v->if_number();
  if (!n || !n->is_u64()) return std::nullopt;
  return n->u64();
}

// Comparing with the maximum minus b keeps the test itself from overflowing; a sum that would wrap
// stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The first key holding an integer.
std::optional<std::uint64_t> first_integer(const Object& u, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (auto n = integer(u.find(key))) return n;
  return std::nullopt;
}

// The first path that exists decides; its value must be an integer.
std::optional<std::uint64_t> first_path(const Object& u,
                                        std::initializer_list<std::pair<std::string_view, std::string_view>> paths) {
  for (const auto& [outer, inner] : paths)
    if (const auto* v = member(u.find(outer), inner)) return integer(v);
  return std::nullopt;
}

}  // namespace

namespace detail {

std::expected<bool, StreamError> inspect_event(config::ProviderKind kind, const Value& event,
                                               const NoticeTarget& target) {
  const auto type = string_at(event.find("type"));
  // Failures are looked for ahead of the dialect, so no text or usage from a failed event reaches
  // the target.
  if (present(event.find("error")) ||
      (type && (*type == "response.incomplete" || *type == "response.failed" || *type == "error")))
    return std::unexpected(StreamError::of(StreamError::Kind::interrupted));
  const auto text = [&](std::string_view t) { target.text(target.sink, t); };
  const auto usage = [&](const Value& u) { target.usage(target.sink, u); };

  switch (native::dialect_of(kind)) {
    case native::Dialect::responses: {
      const bool completed = type && *type == "response.completed";
      // A refusal is passed on as text too, so the user sees why no other answer came.
      if (type && (*type == "response.output_text.delta" || *type == "response.refusal.delta"))
        if (const auto* d = string_at(event.find("delta"))) text(*d);
      if (completed) {
        const auto* u = member(event.find("response"), "usage");
        // The callback runs on completion even without usage in the event, and then gets a default
        // Value.
        usage(u ? *u : Value());
      }
      return completed;
    }
    case native::Dialect::messages: {
      const auto* delta = event.find("delta");
      if (const auto* dt = string_at(member(delta, "type")); dt && *dt == "text_delta")
        if (const auto* t = string_at(member(delta, "text"))) text(*t);
      // Usage can sit inside the message or at the top level of an event, so both places are read.
      if (const auto* u = member(event.find("message"), "usage"); present(u)) usage(*u);
      if (const auto* u = event.find("usage"); present(u)) usage(*u);
      return type && *type == "message_stop";
    }
    case native::Dialect::gemini: {
      const auto* candidate = first_element(event.find("candidates"));
      if (const auto* parts = member(member(candidate, "content"), "parts"); parts && parts->is_array())
        for (const auto& part : parts->as_array()) {
          const auto* thought = part.find("thought");
          // Parts marked as thoughts are reasoning rather than answer, so their text is kept from
          // the target.
          if (thought && thought->is_bool() && thought->as_bool()) continue;
          if (const auto* t = string_at(part.find("text"))) text(*t);
        }
      if (const auto* u = event.find("usageMetadata"); present(u)) usage(*u);
      // Tested after the usage call, so the counts of a blocked prompt are still reported.
      if (string_at(member(event.find("promptFeedback"), "blockReason")))
        return std::unexpected(StreamError::of(StreamError::Kind::blocked));
      // Whatever the reason says, its presence ends the turn; whether it was a good ending is not
      // judged here.
      return string_at(member(candidate, "finishReason")) != nullptr;
    }
    case native::Dialect::ollama: {
      if (const auto* c = string_at(member(event.find("message"), "content"))) text(*c);
      const auto* done = event.find("done");
      const bool finished = done && done->is_bool() && done->as_bool();
      if (finished) {
        const auto copy = [&](std::string_view key) {
          const auto* v = event.find(key);
          return v ? *v : Value();
        };
        // Renames the counts to keys read_token_usage already knows, so it needs no case for this
        // dialect.
        usage(Value(Object{{"input_tokens", copy("prompt_eval_count")}, {"output_tokens", copy("eval_count")}}));
      }
      return finished;
    }
    case native::Dialect::chat_completions: {
      // An empty choices list gives null here, so a chunk that carries usage alone still has it
      // reported and does not end the turn.
      const auto* choice = first_element(event.find("choices"));
      if (const auto* c = string_at(member(member(choice, "delta"), "content"))) text(*c);
      if (const auto* u = event.find("usage"); present(u)) usage(*u);
      return string_at(member(choice, "finish_reason")) != nullptr;
    }
  }
  return false;
}

}  // namespace detail

void merge_usage(Object& usage, const Value& report) {
  const auto* o = report.if_object();
  if (!o) return;
  // The later report wins key by key and other keys stay: input_tokens 10 and output_tokens 1,
  // followed by output_tokens 25, ends as 10 and 25.
  for (const auto& [key, value] : *o) usage.insert_or_assign(key, value);
}

CallUsage read_token_usage(const Object& u) {
  CallUsage out;
  TokenUsage& t = out.tokens;
  // Counts under the keys in the loop come on top of the base count: input_tokens 100 with
  // cache_read_input_tokens 40 gives 140. Cached tokens nested in a details object are not added,
  // only reported separately below.
  if (auto input = first_integer(u, {"input_tokens", "prompt_tokens", "promptTokenCount"})) {
    for (const auto key : {"cache_read_input_tokens", "cache_creation_input_tokens", "toolUsePromptTokenCount"})
      if (auto n = integer(u.find(key))) *input = saturating_add(*input, *n);
    t.input_tokens = input;
  }
  const auto thoughts = integer(u.find("thoughtsTokenCount"));
  auto output = first_integer(u, {"output_tokens", "completion_tokens", "candidatesTokenCount"});
  // Thoughts without an output count still count as output, starting from 0. With
  // candidatesTokenCount 50 and thoughtsTokenCount 30 the output is 80.
  if (!output && thoughts) output = 0;
  if (output && thoughts) *output = saturating_add(*output, *thoughts);
  t.output_tokens = output;
  // A reported total wins over the sum. Without one, both counts are needed, and a single count
  // leaves the total unset.
  if (auto total = integer(u.find("total_tokens")))
    t.total_tokens = total;
  else if (t.input_tokens && t.output_tokens)
    t.total_tokens = saturating_add(*t.input_tokens, *t.output_tokens);
  // A cache_read_input_tokens count is already inside the input sum above, so adding this field to
  // the input would count those tokens twice.
  t.cached_input_tokens = first_integer(u, {"cachedContentTokenCount", "cache_read_input_tokens"});
  if (!t.cached_input_tokens)
    t.cached_input_tokens =
        first_path(u, {{"input_tokens_details", "cached_tokens"}, {"prompt_tokens_details", "cached_tokens"}});
  t.cache_creation_input_tokens = integer(u.find("cache_creation_input_tokens"));
  if (!t.cache_creation_input_tokens)
    t.cache_creation_input_tokens = first_path(u, {{"input_tokens_details", "cache_write_tokens"}});
  t.tool_use_prompt_tokens = integer(u.find("toolUsePromptTokenCount"));
  // These are likewise part of the output count already, and are given here as a breakdown.
  t.reasoning_tokens = thoughts;
  if (!t.reasoning_tokens)
    t.reasoning_tokens = first_path(u, {{"output_tokens_details", "reasoning_tokens"},
                                        {"completion_tokens_details", "reasoning_tokens"},
                                        {"output_tokens_details", "thinking_tokens"}});
  if (const auto* cost = u.find("cost"); cost && cost->is_number()) {
    const double c = cost->as_number().as_double();
    // A negative, infinite or NaN cost is not taken over.
    if (std::isfinite(c) && c >= 0) out.cost = c;
  }
  return out;
}

}  // namespace brask::harness
