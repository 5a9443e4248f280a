#include "ilvo/host/host_events.h"

namespace ilvo::host {

// A "preparing" record is the whole preview of a call still being generated.
bool HostEventSender::send(HostEvent&& event) const {
  if (!queue_) return false;
  detail::HostEventQueue& q = *queue_;
  // The stale event goes only once the new one is queued: an event the
  // channel no longer takes leaves what is queued as it was.
  const auto supersede = [&q](std::optional<std::uint64_t>& newest, HostEvent&& value) {
    const auto number =
        q.channel.send_numbered(std::move(value), newest, [](std::optional<HostEvent>& stale) { stale.reset(); });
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

std::size_t HostEventReceiver::keep_taken(std::vector<HostEvent>& out) {
  std::size_t kept = 0;
  out.reserve(out.size() + taken_.size());
  for (auto& event : taken_)
    if (event) {
      out.push_back(std::move(*event));
      ++kept;
    }
  taken_.clear();
  return kept;
}

std::optional<HostEvent> HostEventReceiver::receive(std::stop_token stop, kit::sync::Deadline deadline) {
  while (auto event = queue_->channel.receive(stop, deadline))
    if (*event) return std::move(**event);
  return std::nullopt;
}

std::optional<HostEvent> HostEventReceiver::try_receive() {
  while (auto event = queue_->channel.try_receive())
    if (*event) return std::move(**event);
  return std::nullopt;
}

std::size_t HostEventReceiver::drain_into(std::vector<HostEvent>& out) {
  queue_->channel.drain_into(taken_);
  return keep_taken(out);
}

bool HostEventReceiver::receive_batch(std::vector<HostEvent>& out, std::stop_token stop, kit::sync::Deadline deadline) {
  // A batch of superseded events only is no batch: wait again.
  while (queue_->channel.receive_batch(taken_, stop, deadline))
    if (keep_taken(out) > 0) return true;
  return false;
}

}  // namespace ilvo::host
