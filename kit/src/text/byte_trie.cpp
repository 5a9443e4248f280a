#include "kit/text/byte_trie.h"

#include <algorithm>
#include <string>

namespace kit::text {

ByteTrie::ByteTrie() : first_{0}, count_{0}, label_{0}, value_{none} { root_children_.fill(none); }

ByteTrie::ByteTrie(std::span<const std::pair<std::string_view, std::uint32_t>> entries) : ByteTrie() {
  struct Key {
    std::string_view first;
    std::uint32_t second;
    std::size_t place;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].first.empty()) keys.push_back({entries[i].first, entries[i].second, i});
  // Byte order (string_view compares bytes unsigned); a repeated key keeps
  // its first place, so its first value.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const int c = a.first.compare(b.first);
    return c != 0 ? c < 0 : a.place < b.place;
  });
  // Per node the keys below it, [from, to), all sharing its depth's prefix;
  // nodes are made in the order they are visited, breadth first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> range{{0, static_cast<std::uint32_t>(keys.size())}};
  std::vector<std::uint32_t> depth{0};
  for (std::uint32_t node = 0; node < range.size(); ++node) {
    auto [from, to] = range[node];
    const std::uint32_t d = depth[node];
    if (from < to && keys[from].first.size() == d) {
      value_[node] = keys[from].second;
      while (from < to && keys[from].first.size() == d) ++from;
    }
    first_[node] = size();
    while (from < to) {
      const auto byte = static_cast<unsigned char>(keys[from].first[d]);
      std::uint32_t end = from;
      while (end < to && static_cast<unsigned char>(keys[end].first[d]) == byte) ++end;
      first_.push_back(0);
      count_.push_back(0);
      label_.push_back(byte);
      value_.push_back(none);
      range.emplace_back(from, end);
      depth.push_back(d + 1);
      from = end;
    }
    count_[node] = static_cast<std::uint16_t>(size() - first_[node]);
  }
  for (std::uint32_t c = first_[root]; c < first_[root] + count_[root]; ++c) root_children_[label_[c]] = c;
}

}  // namespace kit::text
