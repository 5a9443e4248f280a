// The browser host's memory of element labels: for the 32 most recently
// recorded observations, the label of each element reference the
// observation's output listed. Receipts record them; the activity labels of
// action calls look them up to name the element acted on.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ilvo::host {

class ElementLabels {
 public:
  static constexpr std::size_t capacity = 32;

  // Makes `observation_id` the most recent, replacing its earlier labels;
  // the oldest observations beyond 32 are forgotten.
  void record(std::string observation_id, std::map<std::string, std::string> labels);

  // A copy of the label, or nothing when the observation or ref is unknown.
  std::optional<std::string> find(std::string_view observation_id, std::string_view ref) const;

  // The label an action call targets: the arguments' top-level
  // "observation_id" and the "ref" of the first item of a non-empty
  // "actions" array, else of the arguments themselves. Nothing for text
  // that is not JSON or members that are not strings.
  std::optional<std::string> label(std::string_view arguments) const;

  // The recorded observation ids, oldest first.
  std::deque<std::string> order() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> labels_;
};

}  // namespace ilvo::host
