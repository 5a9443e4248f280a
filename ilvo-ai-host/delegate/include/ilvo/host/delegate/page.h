// The page as a decision model reads it at one step: a bounded,
// de-duplicated list of text passages, and one object grouping those
// passages and the exposed controls by their context. Pure functions of
// their inputs.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ilvo/client/observation.h"
#include "kit/json/value.h"

namespace ilvo::host::delegate {

// Bounds of the passage list: texts over the single bound are left out
// whole; the list stops at the count or when the total would pass its bound.
inline constexpr std::size_t passage_text_bytes = 2048;
inline constexpr std::size_t passage_count = 64;
inline constexpr std::size_t passage_total_bytes = 16000;

struct Passage {
  std::string kind;  // the content block's kind, or the element's role
  std::string text;  // trimmed; 1 to 2,048 bytes
  std::optional<std::string> context;
  friend bool operator==(const Passage&, const Passage&) = default;
};

// Content blocks first, then element names, in observation order.
std::vector<Passage> passages(const client::PageObservation& observation);

// The "untrusted_page" object of the decision state. `exposed` is the set of
// references the scope showed for this observation; only those elements are
// listed as controls.
kit::json::Value structured_page(const client::PageObservation& observation, const std::set<std::string>& exposed,
                                 std::span<const Passage> passages);

}  // namespace ilvo::host::delegate
