// The inspection of each decoded provider event before the round folds it:
// provider-side failures become errors, visible text and usage reports go
// to a sink, and the answer says whether the event ends the reply. Also the
// usage object of one model call and the token counts read from it.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "brask/harness/stream/error.h"
#include "brask/provider/provider_kind.h"
#include "kit/json/value.h"

namespace brask::harness {

// Receives the notices of one event in stream order: a piece of visible
// text (possibly empty), or one usage report (any JSON value).
template <class S>
concept StreamSink = requires(S& s, std::string_view text, const kit::json::Value& usage) {
  s.text(text);
  s.usage(usage);
};

namespace detail {
// The non-generic inspection: the text pieces and usage reports of the
// event through two callbacks.
struct NoticeTarget {
  void* sink;
  void (*text)(void*, std::string_view);
  void (*usage)(void*, const kit::json::Value&);
};
std::expected<bool, StreamError> inspect_event(config::ProviderKind kind, const kit::json::Value& event,
                                               const NoticeTarget& target);
}  // namespace detail

// True when the event ends the reply.
template <StreamSink S>
std::expected<bool, StreamError> decode_provider_stream(config::ProviderKind kind, const kit::json::Value& event,
                                                        S& sink) {
  const detail::NoticeTarget target{&sink, [](void* s, std::string_view t) { static_cast<S*>(s)->text(t); },
                                    [](void* s, const kit::json::Value& u) { static_cast<S*>(s)->usage(u); }};
  return detail::inspect_event(kind, event, target);
}

// Folds one usage report into the usage object of a call: each top-level
// member replaces the same key in place or is appended. Reports that are
// not objects are ignored.
void merge_usage(kit::json::Object& usage, const kit::json::Value& report);

struct TokenUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> tool_use_prompt_tokens;
  std::optional<std::uint64_t> reasoning_tokens;

  bool reported() const {
    return input_tokens || output_tokens || total_tokens || cached_input_tokens || cache_creation_input_tokens ||
           tool_use_prompt_tokens || reasoning_tokens;
  }
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct CallUsage {
  TokenUsage tokens;
  std::optional<double> cost;  // US dollars, finite and not negative
};

CallUsage read_token_usage(const kit::json::Object& usage);

}  // namespace brask::harness
