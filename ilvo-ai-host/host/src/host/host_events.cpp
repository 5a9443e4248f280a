#include "ilvo/host/host_events.h"

namespace ilvo::host {

// A "preparing" record is the whole preview of a call still being generated.
bool HostEventSender::send(HostEvent&& event) const {
  if (!queue_) return false;
  detail::HostEventQueue& q = *queue_;
  // The stale event goes only once the new one is queued: an event the
  // channel no longer takes leaves what is queued as it was.
  const auto supersede = [&q](std::optional<std::uint64_t>& newest, HostEvent&& value) {
    const auto number = q.channel.send_numbered(std::move(value), newest);
    if (!number) return false;
    newest = number;
    return true;
  };
  if (std::holds_alternative<AssistantText>(event)) {
    std::lock_guard lock(q.mutex);
    return supersede(q.text, std::move(event));
  }
  if (const auto* record = std::get_if<ToolCallRecord>(&event)) {
    std::lock_guard lock(q.mutex);
    if (record->status == "preparing") {
      auto [it, added] = q.previews.try_emplace(record->id);
      std::optional<std::uint64_t> newest;
      if (!added) newest = it->second;
      const bool sent = supersede(newest, std::move(event));
      if (sent)
        it->second = *newest;
      else
        q.previews.erase(it);
      return sent;
    }
    // The call ran or was given up: its preview is no longer sent.
    q.previews.erase(record->id);
  }
  return q.channel.emplace(std::move(event));
}

std::optional<HostEvent> HostEventReceiver::receive(std::stop_token stop, kit::sync::Deadline deadline) {
  return queue_->channel.receive(stop, deadline);
}

std::optional<HostEvent> HostEventReceiver::try_receive() { return queue_->channel.try_receive(); }

std::size_t HostEventReceiver::drain_into(std::vector<HostEvent>& out) { return queue_->channel.drain_into(out); }

bool HostEventReceiver::receive_batch(std::vector<HostEvent>& out, std::stop_token stop, kit::sync::Deadline deadline) {
  return queue_->channel.receive_batch(out, stop, deadline);
}

}  // namespace ilvo::host
