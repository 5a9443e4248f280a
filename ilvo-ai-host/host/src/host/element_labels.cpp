/*
 * Remembers element labels for the most recently recorded observations, so that a tool call's
 * arguments can be turned into a readable name. order_ and labels_ hold the same ids and change
 * together under mutex_.
 */
#include "ilvo/host/element_labels.h"

#include <algorithm>

#include "kit/json/json.h"

namespace ilvo::host {

void ElementLabels::record(std::string observation_id, std::map<std::string, std::string> labels) {
  std::lock_guard lock(mutex_);
  // Recording an id again makes it the newest: a, b, c becomes b, c, a.
  std::erase(order_, observation_id);
  order_.push_back(observation_id);
  labels_.insert_or_assign(std::move(observation_id), std::move(labels));
  while (order_.size() > capacity) {
    labels_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> ElementLabels::find(std::string_view observation_id, std::string_view ref) const {
  std::lock_guard lock(mutex_);
  const auto observation = labels_.find(observation_id);
  if (observation == labels_.end()) return std::nullopt;
  const auto label = observation->second.find(std::string(ref));
  if (label == observation->second.end()) return std::nullopt;
  // Returns a copy, since the entry may be evicted once the lock is released.
  return label->second;
}

std::optional<std::string> ElementLabels::label(std::string_view arguments) const {
  kit::json::Value value;
  kit::json::Error error;
  if (!kit::json::parse(arguments, value, error)) return std::nullopt;
  const kit::json::Value* target = &value;
  // With a list of actions the ref comes from the first one, while observation_id is still read
  // from the top level: {"observation_id":"o1","actions":[{"ref":"e3"}]} looks up o1 and e3.
  if (const auto* actions = value.find("actions"); actions && actions->is_array() && !actions->as_array().empty())
    target = &actions->as_array().front();
  const auto* observation = value.find("observation_id");
  const auto* ref = target->find("ref");
  if (!observation || !observation->is_string() || !ref || !ref->is_string()) return std::nullopt;
  return find(observation->as_string(), ref->as_string());
}

std::deque<std::string> ElementLabels::order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

}  // namespace ilvo::host
