// One remote model turn: sends the native conversation to the session's
// provider, streams the reply through the event inspection and the round,
// and hands the answer to the session as the turn's last step. A turn that
// fails or is stopped appends nothing.
//
// The host sees the turn while it streams through three calls (all on the
// turn's thread, none may fail):
// - `stream_text(piece)`: a piece of visible assistant text, in order;
// - `stream_usage(report)`: one usage report of the provider (any JSON);
// - `track_tool_calls(kind, event)`: every event the round accepted, for
//   previews of calls still streaming.
// `QuietHost` ignores all three (the model probe).
#pragma once

#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brask/harness/error.h"
#include "brask/harness/native/tools.h"
#include "brask/harness/session.h"
#include "brask/harness/stream/error.h"
#include "brask/harness/stream/events.h"
#include "brask/harness/stream/reply_reader.h"
#include "brask/harness/stream/round.h"
#include "brask/harness/turn_loop.h"
#include "brask/provider/http.h"
#include "brask/provider/send.h"
#include "kit/json/value.h"

namespace brask::harness {

template <class H>
concept StreamHost = requires(H& h, std::string_view text, const kit::json::Value& v, config::ProviderKind kind) {
  h.stream_text(text);
  h.stream_usage(v);
  h.track_tool_calls(kind, v);
};

struct QuietHost {
  void stream_text(std::string_view) {}
  void stream_usage(const kit::json::Value&) {}
  void track_tool_calls(config::ProviderKind, const kit::json::Value&) {}
};

struct ProviderTurnSettings {
  provider::ClientSettings client;
  provider::RetrySettings retry;
};

namespace detail {

// The host seen through plain callbacks, so the turn's body is compiled once.
std::expected<TurnOutput, Error> run_provider_turn(Session& session, std::span<const native::ToolDefinition> tools,
                                                   const ReplySink& host, const ProviderTurnSettings& settings,
                                                   std::stop_token stop);

}  // namespace detail

template <StreamHost H>
std::expected<TurnOutput, Error> run_provider_turn(Session& session, std::span<const native::ToolDefinition> tools,
                                                   H& host, const ProviderTurnSettings& settings = {},
                                                   std::stop_token stop = {}) {
  const ReplySink view{
      &host, [](void* h, std::string_view t) { static_cast<H*>(h)->stream_text(t); },
      [](void* h, const kit::json::Value& u) { static_cast<H*>(h)->stream_usage(u); },
      [](void* h, config::ProviderKind k, const kit::json::Value& e) { static_cast<H*>(h)->track_tool_calls(k, e); }};
  return detail::run_provider_turn(session, tools, view, settings, stop);
}

// The model turn of the loop bound to a host.
template <StreamHost H>
struct ProviderTurn {
  H* host;
  ProviderTurnSettings settings;

  std::expected<TurnOutput, Error> operator()(Session& session, std::span<const native::ToolDefinition> tools,
                                              std::stop_token stop) {
    return run_provider_turn(session, tools, *host, settings, stop);
  }
};

// The request URL of a session's provider: base, "/" and the native path;
// for Gemini the model's streaming method with alt=sse.
std::expected<std::string, StreamError> provider_request_url(config::ProviderKind kind, std::string_view base_url,
                                                             std::string_view path, std::string_view model_id);

// "<base>/models/<segment>": the segment escaped as one path segment ("/"
// included), the base's query kept and `extra_query` ("k=v") appended.
std::expected<std::string, StreamError> model_resource_url(std::string_view base_url, std::string_view segment,
                                                           std::string_view extra_query = {});

}  // namespace brask::harness
