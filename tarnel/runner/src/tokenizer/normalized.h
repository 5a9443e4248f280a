// A piece of text through normalisation: the normalised UTF-8 text and, for
// each of its bytes, the range of input bytes it came from. Every component
// edits pieces through transform(), which keeps the alignments the way the
// reference library does, so offsets agree with it even through
// normalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::runner::tokenizer {

struct Align {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// One change: the new character and what it does to the old text. 0
// replaces one old character, 1 inserts, -n replaces one and removes the n
// that follow it.
using Change = std::pair<char32_t, int>;

// A stretch of the text and whether it matched a pattern.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_match = false;
};

enum class SplitBehavior : std::uint8_t { removed, isolated, merged_with_previous, merged_with_next, contiguous };

class NormalizedString {
 public:
  NormalizedString() = default;
  // The input text itself; `base` is the offset of its first byte in the
  // whole input.
  NormalizedString(std::string_view text, std::uint32_t base);

  const std::string& get() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::uint32_t original_start() const { return original_start_; }

  // Replaces the normalised bytes [start, end) by `dest`; `removed_first`
  // old characters at the start of the range are dropped before the first
  // change applies.
  void transform_range(std::size_t start, std::size_t end, std::span<const Change> dest, std::size_t removed_first);
  void transform(std::span<const Change> dest, std::size_t removed_first) {
    transform_range(0, text_.size(), dest, removed_first);
  }

  void prepend(std::string_view s);
  // Every match of a literal (or of the given matches) replaced by `with`.
  void replace(std::span<const Match> matches, std::string_view with);
  // Keeps the characters `keep` accepts.
  void filter(const std::function<bool(char32_t)>& keep);
  // Maps every character to one character.
  void map(const std::function<char32_t(char32_t)>& f);

  NormalizedString slice(std::size_t start, std::size_t end) const;
  // Cuts the piece at matches covering it; empty pieces are left out.
  std::vector<NormalizedString> split(std::span<const Match> matches, SplitBehavior behavior) const;

  // The input byte range of normalised bytes [start, end).
  std::pair<std::size_t, std::size_t> original_range(std::size_t start, std::size_t end) const;

 private:
  std::string text_;
  std::vector<Align> align_;
  std::uint32_t original_start_ = 0;
};

// Matches of patterns over a text, covering it whole in order.
std::vector<Match> matches_of_literal(std::string_view text, std::string_view literal);
std::vector<Match> matches_of_chars(std::string_view text, const std::function<bool(char32_t)>& is_match);
// Builds the covering list from match ranges found in order.
std::vector<Match> cover(std::size_t length, std::span<const std::pair<std::size_t, std::size_t>> found);

}  // namespace tarnel::runner::tokenizer
