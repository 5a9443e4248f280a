// What the browser host reports to the flow that built it: the assistant's
// streamed text, tool activities, the shown record of every tool call and
// the token usage of each model call. Events travel on a channel whose
// sender never waits; an event sent after the flow dropped its receiving end
// is discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ilvo/host/tool_catalog.h"
#include "kit/sync/sync.h"

namespace ilvo::host {

// The shown record of one tool call. Status words: "preparing", "running",
// "success", "error", "denied", "skipped", "cancelled".
struct ToolCallRecord {
  std::string id;
  std::string tool_name;
  std::string status;
  std::string arguments;                                    // redacted, or the generating-arguments note
  std::vector<std::pair<std::string, std::string>> images;  // (media type, base64 data)
  std::optional<std::string> output;
  bool output_truncated = false;
  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

// The token numbers of one model call.
struct UsageEvent {
  std::uint64_t model_call = 0;
  bool reported = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t tool_use_prompt_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::optional<double> provider_cost_usd;
  std::optional<bool> local_decision;
  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};

// The whole assistant text of the current model call so far (not a delta).
struct AssistantText {
  std::string text;
  friend bool operator==(const AssistantText&, const AssistantText&) = default;
};

using HostEvent = std::variant<AssistantText, ToolActivity, ToolCallRecord, UsageEvent>;

class HostEventReceiver;

namespace detail {
// The channel of one flow's events and what its senders know of it. A queued
// event that a newer one made pointless is taken out of the queue (its
// storage given back at once, its slot soon after) and the newer one queues
// last: a reader always finds the events in the order they were sent, less
// the superseded ones.
struct HostEventQueue {
  kit::sync::Channel<HostEvent> channel;
  std::mutex mutex;                                         // for the numbers below
  std::optional<std::uint64_t> text;                        // the newest text event queued
  std::unordered_map<std::string, std::uint64_t> previews;  // by call id: its newest "preparing" record
};
}  // namespace detail

// The sending end; copies share the channel.
//
// Streamed text is the whole text so far, and a "preparing" record the whole
// preview of its call, so each replaces the queued event it makes stale: the
// last text event, and the last preview of the same call, whatever other
// events were sent in between. A reader that falls behind finds at most one
// of each, and what is queued stays bounded by the events that carry news.
class HostEventSender {
 public:
  // Puts the event on the channel; drops it when the receiver is gone.
  // False when it was dropped.
  bool send(const HostEvent& event) const { return send(HostEvent(event)); }
  bool send(HostEvent&& event) const;

 private:
  friend std::pair<HostEventSender, HostEventReceiver> host_event_channel();
  explicit HostEventSender(std::shared_ptr<detail::HostEventQueue> q) : queue_(std::move(q)) {}
  std::shared_ptr<detail::HostEventQueue> queue_;
};

// The receiving end, owned by the flow. Dropping it closes the channel, so
// later sends are discarded instead of piling up.
class HostEventReceiver {
 public:
  HostEventReceiver(HostEventReceiver&&) noexcept = default;
  HostEventReceiver& operator=(HostEventReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  HostEventReceiver(const HostEventReceiver&) = delete;
  HostEventReceiver& operator=(const HostEventReceiver&) = delete;
  ~HostEventReceiver() { close(); }

  std::optional<HostEvent> receive(std::stop_token stop = {},
                                   kit::sync::Deadline deadline = kit::sync::Deadline::never());
  std::optional<HostEvent> try_receive();
  // Every event queued now, in order.
  std::vector<HostEvent> drain() {
    std::vector<HostEvent> out;
    drain_into(out);
    return out;
  }
  // Appends every event queued now to `out`, in order, taking them under one
  // lock; the number appended. A consumer that keeps `out` between calls
  // reuses its storage.
  std::size_t drain_into(std::vector<HostEvent>& out);
  // Waits as `receive` does, then appends every queued event to `out`; false
  // when nothing was received.
  bool receive_batch(std::vector<HostEvent>& out, std::stop_token stop = {},
                     kit::sync::Deadline deadline = kit::sync::Deadline::never());
  // Takes no more events, as dropping the receiver does; those already
  // queued can still be taken.
  void close() {
    if (queue_) queue_->channel.close();
  }

 private:
  friend std::pair<HostEventSender, HostEventReceiver> host_event_channel();
  explicit HostEventReceiver(std::shared_ptr<detail::HostEventQueue> q) : queue_(std::move(q)) {}

  std::shared_ptr<detail::HostEventQueue> queue_;
};

inline std::pair<HostEventSender, HostEventReceiver> host_event_channel() {
  auto queue = std::make_shared<detail::HostEventQueue>();
  return {HostEventSender(queue), HostEventReceiver(queue)};
}

}  // namespace ilvo::host
