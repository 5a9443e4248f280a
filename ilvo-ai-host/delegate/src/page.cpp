/*
 * Turns one page observation into the JSON page state given to the decision model. First
 * passages() picks a bounded list of distinct texts, then structured_page() receives that list
 * with the same observation and sorts passages and exposed controls into groups by context.
 * Coverage counts travel beside the groups, so a reader can tell how much was left out. Views into
 * the observation are used as keys in both steps, so it must stay alive and unchanged during each
 * call.
 */
#include "ilvo/host/delegate/page.h"

#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "kit/json/json.h"
#include "kit/text/unicode.h"

namespace ilvo::host::delegate {
namespace {

using kit::json::Array;
using kit::json::Object;
using kit::json::Value;

// Collects candidates in order until one of the bounds is met.
class PassageSelection {
 public:
  // False once the selection has stopped.
  bool offer(std::string_view kind, std::string_view text, const std::optional<std::string>& context) {
    const std::string_view trimmed = kit::text::trim(text);
    // An empty or over-long text is skipped whole, not clipped. Returning true lets the selection
    // go on to the next candidate.
    if (trimmed.empty() || trimmed.size() > passage_text_bytes) return true;
    // The kind takes no part: an element naming a block of the same context
    // adds nothing new.
    const Key key{context.has_value(), context ? std::string_view(*context) : std::string_view(), trimmed};
    // Duplicates are tested before the bounds, so a repeat offered to a full selection doesn't end
    // it.
    if (seen_.contains(key)) return true;
    if (out_.size() >= passage_count) return false;
    // The size is added before the test, and a sum exactly at the bound still fits. With 10 bytes
    // left, a 12-byte text is refused and ends the selection, even if a later 5-byte text would
    // have fitted. total_ then stays over the bound, so callers stop offering at the first false.
    total_ += trimmed.size();
    if (total_ > passage_total_bytes) return false;
    // The key views the caller's text, not the copy in out_, so growth of the vector can't leave
    // it dangling.
    seen_.insert(key);
    out_.push_back(Passage{std::string(kind), std::string(trimmed), context});
    return true;
  }
  std::vector<Passage> take() { return std::move(out_); }

 private:
  // Views into the observation, which outlives the selection.
  using Key = std::tuple<bool, std::string_view, std::string_view>;
  // The bool in the key keeps a missing context distinct from one that is present but empty.
  std::set<Key> seen_;
  std::vector<Passage> out_;
  std::size_t total_ = 0;
};

// What one context holds: its passages and its exposed controls.
struct Group {
  Array content;
  Array controls;
};

// A missing string becomes a default Value, so the key is still present in the entry.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

// Content blocks are offered before element names, so names get only the room the blocks leave.
// Whichever bound stops the selection, the passages collected so far are returned.
std::vector<Passage> passages(const client::PageObservation& observation) {
  PassageSelection selection;
  for (const auto& block : observation.content)
    if (!selection.offer(block.kind, block.text, block.context)) return selection.take();
  for (const auto& element : observation.elements)
    if (!selection.offer(element.role, element.name, element.context)) return selection.take();
  return selection.take();
}

Value structured_page(const client::PageObservation& observation, const std::set<std::string>& exposed,
                      std::span<const Passage> passages) {
  // Entries without a context share this key. It is static because the map holds views, and the
  // string behind a view must outlive the map.
  static const std::string no_context;
  std::map<std::string_view, Group> groups;  // byte order of the context
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const Passage& p = passages[i];
    Object entry;
    entry.reserve(3);
    // The id is the zero-based position in the span, so the third passage is "passage_2" whichever
    // group it lands in.
    entry.push_back_unchecked("id", "passage_" + std::to_string(i));
    entry.push_back_unchecked("kind", p.kind);
    entry.push_back_unchecked("text", p.text);
    groups[p.context ? std::string_view(*p.context) : no_context].content.emplace_back(std::move(entry));
  }
  if (!exposed.empty()) {
    for (const auto& e : observation.elements) {
      // Elements that were not exposed are left out here but still counted in available_controls.
      if (!exposed.contains(e.ref)) continue;
      Array states(e.states.begin(), e.states.end());
      Object control;
      control.reserve(7);
      control.push_back_unchecked("ref", e.ref);
      control.push_back_unchecked("role", e.role);
      control.push_back_unchecked("name", e.name);
      control.push_back_unchecked("states", std::move(states));
      control.push_back_unchecked("value", optional_text(e.value));
      control.push_back_unchecked("destination", optional_text(e.destination));
      control.push_back_unchecked("in_viewport", e.in_viewport);
      groups[e.context ? std::string_view(*e.context) : no_context].controls.emplace_back(std::move(control));
    }
  }

  Object coverage;
  coverage.reserve(8);
  coverage.push_back_unchecked("scope", "current observation");
  coverage.push_back_unchecked("observation_truncated", observation.truncated);
  coverage.push_back_unchecked("omitted_nodes", observation.omitted_node_count);
  coverage.push_back_unchecked("clipped_text", observation.clipped_text_count);
  // Passages can also come from element names, so this count may exceed available_content: two
  // blocks and three distinct named elements can give five passages.
  coverage.push_back_unchecked("selected_passages", std::uint64_t{passages.size()});
  coverage.push_back_unchecked("available_content", std::uint64_t{observation.content.size()});
  coverage.push_back_unchecked("exposed_controls", std::uint64_t{exposed.size()});
  coverage.push_back_unchecked("available_controls", std::uint64_t{observation.elements.size()});

  Array group_values;
  group_values.reserve(groups.size());
  // The arrays are moved out of the map, so groups must not be read after this loop.
  for (auto& [context, group] : groups) {
    Object g;
    g.reserve(3);
    g.push_back_unchecked("content", std::move(group.content));
    g.push_back_unchecked("controls", std::move(group.controls));
    g.push_back_unchecked("context", context);
    group_values.emplace_back(std::move(g));
  }

  Object page;
  page.reserve(6);
  page.push_back_unchecked("observation_id", observation.id);
  page.push_back_unchecked("title", observation.title);
  page.push_back_unchecked("document_sequence", observation.document_sequence);
  page.push_back_unchecked("viewport", kit::json::to_value(observation.viewport));
  page.push_back_unchecked("coverage", std::move(coverage));
  page.push_back_unchecked("groups", std::move(group_values));
  return page;
}

}  // namespace ilvo::host::delegate
