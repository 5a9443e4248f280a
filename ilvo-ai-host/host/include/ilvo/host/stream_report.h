// The browser host's side of one model call's stream (the provider turn's
// `StreamHost`): the visible text so far, sent whole at a steady pace; the
// call's usage object; and the streamed tool-call tracker with its previews.
// One value per model call, so stream indexes and "pending-" ids start
// afresh with each call. `UnhostedStreamReport` serves the model probe: the
// same tracker state, nothing reported.
//
// Each text event repeats the whole text so far, so one per piece would make
// a long answer in small pieces cost the square of its length to copy,
// queue, write and parse, and so would one per interval for a stream that
// lasts. The first piece of a call is sent at once; a later one only once
// the text has grown by a `progress_growth`-th of what was last sent, and
// at most once per `ProgressPace::interval`; `flush_text` sends what the
// last pieces added when the call ends. The texts sent then grow by a fixed
// factor at least, so together they are a few times the final text
// whatever the pace, while a short text still updates at every interval.
// An empty piece sends nothing: each text sent differs from the one before
// it, and from the empty text the call began with.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "ilvo/host/tool_previews.h"
#include "kit/json/value.h"

namespace ilvo::host {

// A few dozen text events a second at most.
inline constexpr std::chrono::milliseconds default_progress_interval{40};
// A text event waits until the text has grown by a quarter of the last one:
// all the events of a call then come to at most five times its text, and
// the flush to one more.
inline constexpr std::size_t progress_growth = 4;

struct ProgressPace {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  std::chrono::milliseconds interval = default_progress_interval;
  Clock clock;  // empty: the steady clock
};

class StreamReport {
 public:
  explicit StreamReport(ToolPreviews& previews, ProgressPace pace = {}) : previews_(previews), pace_(std::move(pace)) {}

  void stream_text(std::string_view piece);
  // Sends the text if pieces arrived since it was last sent.
  void flush_text();
  void stream_usage(const kit::json::Value& report);
  void track_tool_calls(brask::config::ProviderKind kind, const kit::json::Value& event) {
    track_streamed_tool_calls(kind, event, pending_, previews_);
  }

  const std::string& text() const { return text_; }
  const kit::json::Object& usage() const { return usage_; }
  const PendingToolCalls& pending() const { return pending_; }

 private:
  std::chrono::steady_clock::time_point now() const {
    return pace_.clock ? pace_.clock() : std::chrono::steady_clock::now();
  }
  void send_text(std::chrono::steady_clock::time_point now);

  ToolPreviews& previews_;
  ProgressPace pace_;
  std::string text_;
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
  std::size_t sent_size_ = 0;  // of the text last sent
  bool unsent_ = false;        // pieces arrived since the text was last sent
  kit::json::Object usage_;
  PendingToolCalls pending_;
};

class UnhostedStreamReport {
 public:
  void stream_text(std::string_view) {}
  void stream_usage(const kit::json::Value&) {}
  void track_tool_calls(brask::config::ProviderKind kind, const kit::json::Value& event) {
    track_streamed_tool_calls_unhosted(kind, event, pending_);
  }
  const PendingToolCalls& pending() const { return pending_; }

 private:
  PendingToolCalls pending_;
};

}  // namespace ilvo::host
