// A byte trie laid out flat: the one prefix trie of byte strings that the
// tokenizer's vocabularies and the outside-text cleaners walk from each
// position of a text.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::text {

// Keys laid out flat in breadth-first order, the children of each node side
// by side in byte order, so that a vocabulary of a quarter of a million
// pieces costs a few bytes a node rather than a table of edges each.
class ByteTrie {
 public:
  static constexpr std::uint32_t none = 0xFFFFFFFF;
  static constexpr std::uint32_t root = 0;

  ByteTrie();
  // Each key with its value (below `none`, which marks a node no key ends
  // at): a key given twice keeps its first value; an empty key is left out.
  explicit ByteTrie(std::span<const std::pair<std::string_view, std::uint32_t>> entries);

  // The child of `node` along `byte`, or none.
  std::uint32_t child(std::uint32_t node, unsigned char byte) const {
    if (node == root) return root_children_[byte];
    const unsigned char* begin = label_.data() + first_[node];
    const unsigned char* end = begin + count_[node];
    const unsigned char* it = begin;
    // Most nodes have a child or two: a scan beats a search there.
    if (count_[node] <= 8) {
      while (it != end && *it < byte) ++it;
    } else {
      it = std::lower_bound(begin, end, byte);
    }
    return it != end && *it == byte ? static_cast<std::uint32_t>(it - label_.data()) : none;
  }
  // The value of the key that ends at `node`, or none.
  std::uint32_t value(std::uint32_t node) const { return value_[node]; }

  std::uint32_t size() const { return static_cast<std::uint32_t>(value_.size()); }
  // The children of `node` are the nodes [first_child, first_child + count).
  std::uint32_t first_child(std::uint32_t node) const { return first_[node]; }
  std::uint32_t child_count(std::uint32_t node) const { return count_[node]; }
  unsigned char label(std::uint32_t node) const { return label_[node]; }

 private:
  std::vector<std::uint32_t> first_;
  std::vector<std::uint16_t> count_;
  std::vector<unsigned char> label_;  // the byte on the edge into each node
  std::vector<std::uint32_t> value_;
  std::array<std::uint32_t, 256> root_children_;
};

}  // namespace kit::text
