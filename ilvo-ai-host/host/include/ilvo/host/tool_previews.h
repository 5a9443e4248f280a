// Live lines for tool calls: the streamed tool-call tracker, which follows
// calls through the provider's stream events, the previews it reports while
// a call is still being generated, the closing of previews that never ran,
// and the redaction that keeps secrets and typed text out of every argument
// text shown to the user.
//
// Streamed arguments are scanned as they arrive (string, escape, nesting
// and top-level state), so a fragment is parsed as a whole JSON text only
// when the text could be complete and its value grew since the last parse;
// re-parsing every fragment of a 64 KiB argument would be quadratic. A
// preview that would repeat the last one of its call is not sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/connection.h"
#include "ilvo/host/host_events.h"
#include "kit/json/value.h"

namespace ilvo::host {

// An argument buffer never holds more; past it only the byte count grows.
inline constexpr std::uint64_t max_preview_argument_bytes = 65536;

inline constexpr std::string_view preparing_title = "Preparing browser work";
inline constexpr std::string_view preparation_stopped_title = "Tool preparation stopped";
inline constexpr std::string_view not_executed_text = "The tool was not executed.";

// Replaces, in place, the value of every member whose lower-cased key is
// "text" or whose key (lower-cased, letters and digits only) contains
// password, token, secret, apikey, authorization, cookie or credential.
void redact_json_value(kit::json::Value& value);

// The shown form of an arguments text: redacted compact JSON, or
// "<invalid JSON arguments>".
std::string redacted_tool_arguments(std::string_view arguments);

// "<generating arguments: N bytes received>".
std::string generating_arguments_note(std::uint64_t bytes_received);
// The same note written over `out`, reusing its buffer.
void write_generating_arguments_note(std::string& out, std::uint64_t bytes_received);

// Whether a growing text could be one complete JSON text. False only when it
// certainly is not: inside a string, inside an open container, after a
// closer with no opener, after a second value at the top, or with nothing
// but white space. `value_end` is the length of the text without the white
// space after its last value byte: two complete texts with the same end
// differ only in trailing white space, so they parse to the same value.
class JsonCompletionScan {
 public:
  void push(std::string_view bytes);
  bool may_be_complete() const { return !dead_ && depth_ == 0 && !in_string_ && seen_value_; }
  std::uint64_t value_end() const { return value_end_; }
  // A bare top-level number or literal whose end has not been seen yet.
  bool scalar_open() const { return !dead_ && in_scalar_; }

 private:
  std::uint64_t depth_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t value_end_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool seen_value_ = false;
  bool in_scalar_ = false;  // a bare top-level number or literal is being read
  bool ended_ = false;      // the top-level value is over: only white space may follow
  bool dead_ = false;
};

// The tracker's state for one call of one model response.
// What the last preview of a call showed, so one that would repeat it is
// not sent. (Outside the call's struct: a nested struct with member
// initialisers is not default-constructible to clang inside its enclosing
// class, where `std::optional` asks.)
struct ShownPreview {
  std::string id;
  std::size_t name_size = 0;
  bool redacted = false;
  std::uint64_t detail = 0;  // `shown_at` when redacted, else the byte count
};

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::uint64_t bytes_received = 0;
  JsonCompletionScan scan;
  // The shown form of the arguments as they stood at `shown_at` bytes of
  // value (nothing: they did not parse), kept so trailing white space is
  // not parsed again.
  std::optional<std::string> shown;
  std::optional<std::uint64_t> shown_at;
  std::optional<ShownPreview> previewed;
};

// By stream index; one map per model call's stream.
using PendingToolCalls = std::map<std::uint64_t, PendingToolCall>;

// A preview of a call still being generated, as the tracker builds it.
struct StreamedPreview {
  std::string_view id;
  std::string_view name;
  const std::string* arguments = nullptr;  // null when the call passed the buffer limit
  std::uint64_t bytes_received = 0;
  // The arguments' shown form when they parse as JSON; null otherwise.
  const std::string* shown = nullptr;
};

// The preview object: {"type":"tool_preview","id","name","arguments","bytes_received"}.
kit::json::Value preview_object(const StreamedPreview& preview);

// The previews of the calls still being generated (the host's
// `preparations`), and the events they send.
class ToolPreviews {
 public:
  explicit ToolPreviews(HostEventSender events) : events_(std::move(events)) {}

  // A "tool_preview" object; ignored unless its "id" is a string.
  void preview(const kit::json::Value& object);
  void preview(const StreamedPreview& preview);
  // Reports every call still being prepared as cancelled, in ascending id
  // order, and forgets them.
  void finish_preparations();
  // Forgets the preview of a finished call.
  void forget(std::string_view id);
  // The ids being prepared now, ascending.
  std::vector<std::string> pending_ids() const;

  const HostEventSender& events() const { return events_; }

 private:
  // What the last preview of a call showed. The generating-arguments note
  // is written only into the events, from the byte count.
  struct Preparation {
    std::string tool_name;
    std::string arguments;  // the redacted text, when `redacted`
    std::uint64_t bytes_received = 0;
    bool redacted = false;
  };

  HostEventSender events_;
  mutable std::mutex mutex_;
  std::map<std::string, Preparation, std::less<>> preparations_;
};

// Folds one decoded stream event of a model call into `pending` and
// previews every update (openai, openai-compatible, openrouter, anthropic;
// any other kind is ignored).
void track_streamed_tool_calls(brask::config::ProviderKind kind, const kit::json::Value& event,
                               PendingToolCalls& pending, ToolPreviews& host);
// The same state handling with nothing reported (the model probe).
void track_streamed_tool_calls_unhosted(brask::config::ProviderKind kind, const kit::json::Value& event,
                                        PendingToolCalls& pending);

}  // namespace ilvo::host
