// The Precompiled normaliser: SentencePiece's compiled character map, a
// double-array trie from UTF-8 sequences to replacement texts. Applied per
// grapheme cluster as the reference applies it: a cluster shorter than six
// bytes is looked up whole, otherwise (or when that fails) each character.
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cstring>

#include "components.h"
#include "json_fields.h"
#include "kit/text/base64.h"
#include "unicode.h"

namespace tarnel::runner::tokenizer {

namespace {

// Holds the two halves of the map: trie units and a block of NUL-terminated replacement texts that
// the trie's values index. Both are filled by make and only read afterwards.
class Precompiled final : public Normalizer {
 public:
  static std::expected<NormalizerPtr, std::string> make(std::string_view map) {
    if (map.size() < 4) return std::unexpected(std::string("normalizer Precompiled: charsmap too short"));
    std::uint32_t trie_bytes = 0;
    // The header is a little-endian byte count, read from the highest byte down so that it does
    // not depend on the machine. Bytes 08 01 00 00 give 264, which is 66 units of four bytes.
    for (int k = 3; k >= 0; --k)
      trie_bytes = trie_bytes << 8 | static_cast<unsigned char>(map[static_cast<std::size_t>(k)]);
    // The subtraction cannot wrap because of the size check above. A zero count is refused since
    // lookup starts by reading unit 0.
    if (trie_bytes % 4 != 0 || trie_bytes > map.size() - 4 || trie_bytes == 0)
      return std::unexpected(std::string("normalizer Precompiled: invalid charsmap"));
    auto p = std::make_unique<Precompiled>();
    p->trie_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < p->trie_.size(); ++i) {
      std::uint32_t u = 0;
      for (int k = 3; k >= 0; --k)
        u = u << 8 | static_cast<unsigned char>(map[4 + i * 4 + static_cast<std::size_t>(k)]);
      p->trie_[i] = u;
    }
    // Copied, so the object does not depend on the caller's decoded buffer.
    p->normalized_ = std::string(map.substr(4 + trie_bytes));
    return NormalizerPtr(std::move(p));
  }

  Status normalize(NormalizedString& s) const override {
    const std::string& text = s.get();
    if (text.empty()) return {};
    std::vector<Change> dest;
    dest.reserve(text.size());
    bool modified = false;
    // Appends the new characters and sets their codes so that they account for the old ones. One
    // character becoming three gets 0, 1, 1; two becoming one gets -1.
    const auto replace = [&](std::string_view old_part, std::string_view new_part) {
      std::size_t old_count = 0, new_count = 0;
      for (std::size_t i = 0; i < old_part.size(); i += char_len(static_cast<unsigned char>(old_part[i]))) ++old_count;
      for (std::size_t i = 0; i < new_part.size();) {
        dest.emplace_back(next_char(new_part, i), 0);
        ++new_count;
      }
      if (new_count > old_count) {
        for (std::size_t k = 0; k < new_count - old_count; ++k) dest[dest.size() - 1 - k].second = 1;
      } else if (new_count < old_count && !dest.empty()) {
        // The last change so far (an earlier one when nothing replaces the
        // old part) absorbs the removed characters.
        dest.back().second -= static_cast<int>(old_count - new_count);
      }
    };

    UErrorCode st = U_ZERO_ERROR;
    // The text is wrapped, not copied, and the boundaries come back as byte offsets. s must
    // therefore stay unchanged until the loop is over.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
    // One iterator per thread, reused between calls, because it holds a position and the text it
    // is set to.
    thread_local std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    graphemes->setText(ut, st);
    std::int32_t start = graphemes->first();
    for (std::int32_t end = graphemes->next(); end != icu::BreakIterator::DONE; start = end, end = graphemes->next()) {
      const std::string_view cluster(text.data() + start, static_cast<std::size_t>(end - start));
      if (cluster.size() < 6) {
        if (auto norm = lookup(cluster)) {
          modified = true;
          // The whole cluster counts as the old part, even where lookup matched on a shorter
          // prefix of it.
          replace(cluster, *norm);
          continue;
        }
      }
      for (std::size_t i = 0; i < cluster.size();) {
        const std::size_t n = char_len(static_cast<unsigned char>(cluster[i]));
        const std::string_view part = cluster.substr(i, n);
        if (auto norm = lookup(part)) {
          modified = true;
          replace(part, *norm);
        } else {
          std::size_t k = 0;
          // A character the map does not hold is carried over one for one.
          dest.emplace_back(next_char(part, k), 0);
        }
        i += n;
      }
    }
    utext_close(ut);
    if (modified) s.transform(dest, 0);
    return {};
  }

 private:
  // The replacement of the shortest prefix of `chunk` the map holds.
  std::optional<std::string_view> lookup(std::string_view chunk) const {
    // Offsets sit above bit 9, and a set bit 9 scales them by 256: 0x400 gives 1, while 0x600
    // gives 1 << 8 = 256. The label keeps bit 31, so a unit with that bit set cannot equal a byte.
    const auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    const auto label = [](std::uint32_t u) { return u & ((1u << 31) | 0xFFu); };
    const auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1u) == 1u; };
    const auto value = [](std::uint32_t u) { return u & ((1u << 31) - 1); };
    std::size_t pos = 0;
    std::uint32_t unit = trie_[pos];
    pos ^= offset(unit);
    for (unsigned char c : chunk) {
      if (c == 0) break;
      pos ^= c;
      // Positions come from the map's own data, so each is checked before it is used as an index.
      if (pos >= trie_.size()) return std::nullopt;
      unit = trie_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= trie_.size()) return std::nullopt;
      if (has_leaf(unit)) {
        const std::size_t index = value(trie_[pos]);
        if (index >= normalized_.size()) return std::nullopt;
        // The text runs to the next NUL, or to the end of the block if there is none. An empty
        // result is still a match and deletes the characters, unlike nullopt. The view points into
        // normalized_ and lasts as long as this object.
        const std::size_t end = normalized_.find('\0', index);
        return std::string_view(normalized_)
            .substr(index, (end == std::string::npos ? normalized_.size() : end) - index);
      }
    }
    return std::nullopt;
  }

  std::vector<std::uint32_t> trie_;
  std::string normalized_;
};

}  // namespace

// Decodes the Base64 field and leaves the layout checks to make.
std::expected<NormalizerPtr, std::string> make_precompiled(const Fields& f) {
  auto map = f.string("precompiled_charsmap");
  if (!map) return std::unexpected(map.error());
  auto bytes = kit::text::base64_decode(*map);
  if (!bytes) return std::unexpected(f.bad("precompiled_charsmap", "Base64"));
  return Precompiled::make(*bytes);
}

}  // namespace tarnel::runner::tokenizer
