// The browser host's side of one model call's stream (the provider turn's
// `StreamHost`): the visible text so far, sent whole after each piece; the
// call's usage object; and the streamed tool-call tracker with its previews.
// One value per model call, so stream indexes and "pending-" ids start
// afresh with each call. `UnhostedStreamReport` serves the model probe: the
// same tracker state, nothing reported.
#pragma once

#include <string>
#include <string_view>

#include "brask/config/connection.h"
#include "ilvo/host/tool_previews.h"
#include "kit/json/value.h"

namespace ilvo::host {

class StreamReport {
 public:
  explicit StreamReport(ToolPreviews& previews) : previews_(previews) {}

  void stream_text(std::string_view piece);
  void stream_usage(const kit::json::Value& report);
  void track_tool_calls(brask::config::ProviderKind kind, const kit::json::Value& event) {
    track_streamed_tool_calls(kind, event, pending_, previews_);
  }

  const std::string& text() const { return text_; }
  const kit::json::Object& usage() const { return usage_; }
  const PendingToolCalls& pending() const { return pending_; }

 private:
  ToolPreviews& previews_;
  std::string text_;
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
