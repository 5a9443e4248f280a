// On the flat byte trie (Unigram walks it from each character of a piece),
// the leftmost-longest matching of many literal patterns at once (the added
// tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/text/byte_trie.h"

namespace tarnel::runner::tokenizer {

using kit::text::ByteTrie;

// Leftmost-longest matching of literal patterns, the matches not
// overlapping: from where the last match ended, the first position where a
// pattern starts, and there the longest one. One pass, linear in the text
// whatever the patterns: an automaton over the reversed patterns, run from
// the end of the text, gives at each position the longest pattern that
// starts there; the matches are then picked from the front.
class LeftmostLongest {
 public:
  LeftmostLongest();
  // Each pattern with its value (below `ByteTrie::none`): a pattern given
  // twice keeps its first value; an empty one is left out.
  explicit LeftmostLongest(std::span<const std::pair<std::string_view, std::uint32_t>> patterns);

  bool empty() const { return trie_.size() == 1; }

  struct Found {
    std::size_t start, end;
    std::uint32_t value;
  };
  std::vector<Found> find_all(std::string_view text) const;

 private:
  ByteTrie trie_;                       // of the reversed patterns
  std::vector<std::uint32_t> fail_;     // the longest proper suffix that is a node
  std::vector<std::uint32_t> longest_;  // the deepest node on the suffix chain ending a pattern, or none
  std::vector<std::uint32_t> depth_;
};

}  // namespace tarnel::runner::tokenizer
