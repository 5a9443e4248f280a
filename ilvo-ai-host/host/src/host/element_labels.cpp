#include "ilvo/host/element_labels.h"

#include <algorithm>

#include "ilvo/host/observation_render.h"
#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::host {

namespace {

// The label of an element line, or nothing for any other line.
std::optional<std::pair<std::string, std::string>> element_line(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string ref(line.substr(1, close - 1));
  std::string_view rest = line.substr(close + 2);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);
  // The JSON string literal at the name position, up to its closing quote.
  if (!rest.starts_with('"')) return std::nullopt;
  std::size_t end = 1;
  for (; end < rest.size() && rest[end] != '"'; ++end)
    if (rest[end] == '\\') ++end;
  if (end >= rest.size()) return std::nullopt;
  kit::json::Value name;
  kit::json::Error error;
  if (!kit::json::parse(rest.substr(0, end + 1), name, error) || !name.is_string()) return std::nullopt;
  std::string label = collapse_whitespace(name.as_string());
  if (label.empty()) return std::nullopt;
  if (kit::text::char_count(label) > 80) label = std::string(kit::text::prefix_chars(label, 80)) + "\u2026";
  return std::pair{std::move(ref), std::move(label)};
}

}  // namespace

std::optional<ObservationHandle> observation_handle_in_output(const brask::harness::toolkit::ToolOutput& output) {
  const std::string text = output.render();
  std::optional<ObservationHandle> handle;
  std::map<std::string, std::string, std::less<>> labels;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!handle && line.size() > 11 && line.starts_with("OBSERVATION ")) {
      const auto words = kit::text::split_white_space(line.substr(12));
      if (!words.empty()) handle = ObservationHandle{std::string(words.front()), {}};
    }
    if (auto element = element_line(line))
      labels.insert_or_assign(std::move(element->first), std::move(element->second));
    at = end + 1;
  }
  if (handle) handle->labels = std::move(labels);
  return handle;
}

void ElementLabels::record(std::string observation_id, std::map<std::string, std::string, std::less<>> labels) {
  std::lock_guard lock(mutex_);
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
  const auto label = observation->second.find(ref);
  if (label == observation->second.end()) return std::nullopt;
  return label->second;
}

std::optional<std::string> ElementLabels::label(std::string_view arguments) const {
  kit::json::Value value;
  kit::json::Error error;
  if (!kit::json::parse(arguments, value, error)) return std::nullopt;
  const kit::json::Value* target = &value;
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
