#include "trie.h"

#include <algorithm>
#include <string>

namespace tarnel::runner::tokenizer {

LeftmostLongest::LeftmostLongest() : fail_{ByteTrie::root}, longest_{ByteTrie::none}, depth_{0} {}

LeftmostLongest::LeftmostLongest(std::span<const std::pair<std::string_view, std::uint32_t>> patterns) {
  std::vector<std::string> reversed;
  reversed.reserve(patterns.size());
  for (const auto& p : patterns) reversed.emplace_back(p.first.rbegin(), p.first.rend());
  std::vector<std::pair<std::string_view, std::uint32_t>> keys;
  keys.reserve(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) keys.emplace_back(reversed[i], patterns[i].second);
  trie_ = ByteTrie(keys);
  const std::uint32_t n = trie_.size();
  fail_.assign(n, ByteTrie::root);
  longest_.assign(n, ByteTrie::none);
  depth_.assign(n, 0);
  longest_[ByteTrie::root] = trie_.value(ByteTrie::root);
  // Breadth first, so that every shorter node is done before a longer one.
  for (std::uint32_t parent = 0; parent < n; ++parent) {
    const std::uint32_t first = trie_.first_child(parent);
    for (std::uint32_t node = first; node < first + trie_.child_count(parent); ++node) {
      depth_[node] = depth_[parent] + 1;
      if (parent != ByteTrie::root) {
        const unsigned char byte = trie_.label(node);
        for (std::uint32_t f = fail_[parent];; f = fail_[f]) {
          if (const std::uint32_t next = trie_.child(f, byte); next != ByteTrie::none) {
            fail_[node] = next;
            break;
          }
          if (f == ByteTrie::root) break;
        }
      }
      longest_[node] = trie_.value(node) != ByteTrie::none ? node : longest_[fail_[node]];
    }
  }
}

std::vector<LeftmostLongest::Found> LeftmostLongest::find_all(std::string_view text) const {
  std::vector<Found> found;
  if (empty()) return found;
  // From the end: after byte i the state is the longest start of a
  // reversed pattern that the text read backwards ends with, and its chain
  // holds every pattern that starts at i, the longest first. Each position
  // where one starts is kept as its start and the node of the longest
  // (offsets fit 32 bits, as a piece's alignments do).
  struct Start {
    std::uint32_t at, node;
  };
  std::vector<Start> starts;
  std::uint32_t state = ByteTrie::root;
  for (std::size_t i = text.size(); i-- > 0;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    for (;;) {
      if (const std::uint32_t next = trie_.child(state, byte); next != ByteTrie::none) {
        state = next;
        break;
      }
      if (state == ByteTrie::root) break;
      state = fail_[state];
    }
    if (const std::uint32_t m = longest_[state]; m != ByteTrie::none)
      starts.push_back({static_cast<std::uint32_t>(i), m});
  }
  // From the front: each match that starts at or after the last one's end.
  std::size_t end = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it)
    if (it->at >= end) {
      end = it->at + std::size_t{depth_[it->node]};
      found.push_back({it->at, end, trie_.value(it->node)});
    }
  return found;
}

}  // namespace tarnel::runner::tokenizer
