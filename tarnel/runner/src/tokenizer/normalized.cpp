/*
 * Holds normalised text beside a byte-by-byte record of the input range it came from, and edits
 * the two in step. Filtering, mapping and prepending describe their edits as a list of changes and
 * hand it to transform_range; replace builds its text and alignments directly. The free functions
 * at the end turn pattern hits into an ordered list of matched and unmatched stretches, which
 * replace and split consume. Splitting cuts the text into slices that still know their place in
 * the input.
 */
#include "normalized.h"

#include "unicode.h"

namespace tarnel::runner::tokenizer {

// All bytes of a character get that character's whole range, so with base 10 a leading two-byte
// character stores {10, 12} twice. A range that later cuts through it still maps to the full
// character.
NormalizedString::NormalizedString(std::string_view text, std::uint32_t base) : text_(text), original_start_(base) {
  align_.resize(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(static_cast<unsigned char>(text[i]));
    const Align a{static_cast<std::uint32_t>(base + i), static_cast<std::uint32_t>(base + i + n)};
    for (std::size_t k = 0; k < n; ++k) align_[i + k] = a;
    i += n;
  }
}

void NormalizedString::transform_range(std::size_t start, std::size_t end, std::span<const Change> dest,
                                       std::size_t removed_first) {
  // The offset walks the old text while the new text grows separately, since text_ and align_ must
  // stay unmodified until the last change has read them.
  std::size_t offset = start;
  for (std::size_t k = 0; k < removed_first && offset < end; ++k)
    offset += char_len(static_cast<unsigned char>(text_[offset]));

  std::string text;
  std::vector<Align> align;
  text.reserve(dest.size() + 8);
  align.reserve(dest.size() + 8);
  for (const auto& [c, change] : dest) {
    Align a;
    if (change > 0) {
      // An inserted character shares the alignment of the one before it.
      a = offset < 1 ? Align{original_start_, original_start_} : align_[offset - 1];
    } else {
      // The alignment is read before the offset moves. For "abc" with changes {a, -1}, {c, 0}, a
      // takes byte 0, the offset skips a and b, and c takes byte 2.
      a = offset < align_.size() ? align_[offset] : Align{original_start_, original_start_};
      if (offset < end) offset += char_len(static_cast<unsigned char>(text_[offset]));
      for (int k = 0; k < -change && offset < end; ++k) offset += char_len(static_cast<unsigned char>(text_[offset]));
    }
    const std::size_t before = text.size();
    append_utf8(text, c);
    // One entry per encoded byte keeps align_ as long as text_, even when the new character has a
    // different width.
    align.insert(align.end(), text.size() - before, a);
  }
  if (start == 0 && end == text_.size()) {
    text_ = std::move(text);
    align_ = std::move(align);
    return;
  }
  text_.replace(start, end - start, text);
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(start), align_.begin() + static_cast<std::ptrdiff_t>(end));
  align_.insert(align_.begin() + static_cast<std::ptrdiff_t>(start), align.begin(), align.end());
}

void NormalizedString::prepend(std::string_view s) {
  // An empty prefix still re-inserts the first character, which then
  // aligns to the start of the piece, as in the reference.
  if (text_.empty()) return;
  std::size_t i = 0;
  const char32_t first = next_char(text_, i);
  // The first prefix character replaces the old first character and the rest, including that old
  // character, are inserted after it. They thus all share its input range: prepending "__" to "ab"
  // gives "__ab" with a's range on the first three bytes.
  std::vector<Change> dest;
  bool head = true;
  for (std::size_t k = 0; k < s.size();) {
    dest.emplace_back(next_char(s, k), head ? 0 : 1);
    head = false;
  }
  dest.emplace_back(first, 1);
  transform_range(0, i, dest, 0);
}

void NormalizedString::replace(std::span<const Match> matches, std::string_view with) {
  // One pass, the new text and alignments built as they go. Each inserted
  // character takes the alignment of the old character before its place:
  // the last one the match removes, or the one before an empty match (the
  // start of the piece at its head), as transform_range would give it.
  std::string text;
  std::vector<Align> align;
  text.reserve(text_.size());
  align.reserve(align_.size());
  // End of the old text handled so far. Matches must be in order and not overlap, or the unsigned
  // m.start - last_end wraps.
  std::size_t last_end = 0;
  bool changed = false;
  for (const Match& m : matches) {
    if (!m.is_match) continue;
    changed = true;
    text.append(text_, last_end, m.start - last_end);
    align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(last_end),
                 align_.begin() + static_cast<std::ptrdiff_t>(m.start));
    const Align a = m.end < 1 ? Align{original_start_, original_start_} : align_[m.end - 1];
    text.append(with);
    align.insert(align.end(), with.size(), a);
    last_end = m.end;
  }
  if (!changed) return;
  text.append(text_, last_end);
  align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(last_end), align_.end());
  text_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  // A kept character waits in `last` until the next kept one, or the end, shows how many removals
  // follow it. Dropping x from "xaxxb" gives removed_start 1 and changes {a, -2}, {b, 0}. If
  // nothing is kept, the list stays empty and the text is cleared.
  std::vector<Change> dest;
  dest.reserve(text_.size());
  int removed = 0;
  std::size_t removed_start = 0;
  std::optional<char32_t> last;
  bool changed = false;
  for (std::size_t i = 0; i < text_.size();) {
    const char32_t c = next_char(text_, i);
    if (keep(c)) {
      if (last)
        dest.emplace_back(*last, -removed);
      else
        removed_start = static_cast<std::size_t>(removed);
      last = c;
      removed = 0;
    } else {
      ++removed;
      changed = true;
    }
  }
  if (!changed) return;
  if (last) dest.emplace_back(*last, -removed);
  transform(dest, removed_start);
}

void NormalizedString::map(const std::function<char32_t(char32_t)>& f) {
  std::vector<Change> dest;
  dest.reserve(text_.size());
  bool changed = false;
  for (std::size_t i = 0; i < text_.size();) {
    const char32_t c = next_char(text_, i);
    const char32_t m = f(c);
    changed |= m != c;
    dest.emplace_back(m, 0);
  }
  if (changed) transform(dest, 0);
}

NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
  NormalizedString s;
  s.text_.assign(text_, start, end - start);
  s.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(start),
                  align_.begin() + static_cast<std::ptrdiff_t>(end));
  // An empty slice has no first byte to take a position from, so it inherits the parent's start.
  s.original_start_ = start < end ? align_[start].start : original_start_;
  return s;
}

std::pair<std::size_t, std::size_t> NormalizedString::original_range(std::size_t start, std::size_t end) const {
  // Without a usable byte range there are no alignments to read, so the offsets are simply shifted
  // by the start of the piece.
  if (start >= end || end > align_.size()) return {original_start_ + start, original_start_ + end};
  return {align_[start].start, align_[end - 1].end};
}

std::vector<NormalizedString> NormalizedString::split(std::span<const Match> matches, SplitBehavior behavior) const {
  struct Piece {
    std::size_t start, end;
    bool remove;
  };
  std::vector<Piece> pieces;
  pieces.reserve(matches.size());
  bool previous = false;
  switch (behavior) {
    case SplitBehavior::isolated:
      for (const Match& m : matches) pieces.push_back({m.start, m.end, false});
      break;
    case SplitBehavior::removed:
      for (const Match& m : matches) pieces.push_back({m.start, m.end, m.is_match});
      break;
    case SplitBehavior::contiguous:
      for (const Match& m : matches) {
        if (m.is_match == previous && !pieces.empty())
          pieces.back().end = m.end;
        else
          pieces.push_back({m.start, m.end, false});
        previous = m.is_match;
      }
      break;
    // Only the first of several adjacent matches joins the text before it: "a--b" cut at "-" gives
    // "a-", "-", "b".
    case SplitBehavior::merged_with_previous:
      for (const Match& m : matches) {
        if (m.is_match && !previous && !pieces.empty())
          pieces.back().end = m.end;
        else
          pieces.push_back({m.start, m.end, false});
        previous = m.is_match;
      }
      break;
    // Walking backwards lets a match join the piece after it, so "a--b" gives "a", "-", "-b" once
    // the order is restored.
    case SplitBehavior::merged_with_next:
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (it->is_match && !previous && !pieces.empty())
          pieces.back().start = it->start;
        else
          pieces.push_back({it->start, it->end, false});
        previous = it->is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
  }
  std::vector<NormalizedString> out;
  out.reserve(pieces.size());
  for (const Piece& p : pieces)
    if (!p.remove && p.start < p.end) out.push_back(slice(p.start, p.end));
  return out;
}

// Ranges must be ascending and disjoint. Length 5 with {1, 2} and {2, 4} gives an unmatched {0,
// 1}, the two matches, then an unmatched {4, 5}.
std::vector<Match> cover(std::size_t length, std::span<const std::pair<std::size_t, std::size_t>> found) {
  std::vector<Match> out;
  if (length == 0) {
    out.push_back({0, 0, false});
    return out;
  }
  out.reserve(found.size() * 2 + 1);
  std::size_t prev = 0;
  for (const auto& [s, e] : found) {
    if (prev != s) out.push_back({prev, s, false});
    out.push_back({s, e, true});
    prev = e;
  }
  if (prev != length) out.push_back({prev, length, false});
  return out;
}

std::vector<Match> matches_of_literal(std::string_view text, std::string_view literal) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  // On "ab" this finds {0, 0}, {1, 1} and {2, 2}, so replacing with "-" gives "-a-b-".
  if (literal.empty()) {
    // As a regex of nothing: an empty match at every character boundary.
    for (std::size_t i = 0; i < text.size(); i += char_len(static_cast<unsigned char>(text[i])))
      found.emplace_back(i, i);
    if (!text.empty()) found.emplace_back(text.size(), text.size());
    return cover(text.size(), found);
  }
  // The search resumes after the hit, so "aa" in "aaa" matches once and leaves the last a
  // unmatched.
  for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + literal.size()))
    found.emplace_back(at, at + literal.size());
  return cover(text.size(), found);
}

std::vector<Match> matches_of_chars(std::string_view text, const std::function<bool(char32_t)>& is_match) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  // Neighbouring hits stay separate matches, one per character; joining runs is left to the
  // contiguous split.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t s = i;
    if (is_match(next_char(text, i))) found.emplace_back(s, i);
  }
  return cover(text.size(), found);
}

}  // namespace tarnel::runner::tokenizer
