/*
 * Answers questions about single characters from sorted constant tables: UTF-8 decoding, category
 * and script tests, lower-casing, regex class bodies, case folding, decomposition and composition.
 * Range tables are searched through `find_range` and tables keyed by character or name through
 * `std::lower_bound`, so both depend on the sort order of the included tables. Several tests
 * settle ASCII by arithmetic before touching a table. Only the class bodies and the fold groups
 * are built at run time, each once on first use, and they live until the program ends.
 */
#include "unicode.h"

#include <fmt/format.h>
#include <algorithm>
#include <mutex>
#include <span>

namespace tarnel::runner::tokenizer {

namespace {

struct Range {
  char32_t first, last;
};
struct CombiningClass {
  char32_t first, last;
  std::uint8_t value;
};
// `offset` and `length` select a slice of `decomposition_pool_9`; an entry that is not `canonical`
// applies only when compatibility decomposition is asked for.
struct Decomposition {
  char32_t c;
  std::uint16_t offset;
  std::uint8_t length;
  bool canonical;
};
struct Composition {
  char32_t first, second, composite;
};
struct Mapping {
  char32_t from, to;
};
struct ScriptRange {
  char32_t first, last;
  std::uint8_t script;
};
struct ClassSet {
  std::uint32_t offset, count;
};
struct ClassName {
  std::string_view name;
  std::uint16_t set;
};

#include "unicode_tables.inc"

// Needs ranges sorted by `first` and not overlapping: the last range that starts at or before `c`
// is then the only one that can hold it. With 10-20 and 30-40, 25 lands on 10-20 and fails the
// check against `last`.
template <typename T>
const T* find_range(std::span<const T> table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c, [](char32_t x, const T& r) { return x < r.first; });
  // `c` lies before every range, or the table is empty; stepping back from `begin` would be
  // undefined.
  if (it == table.begin()) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}

bool in(std::span<const Range> table, char32_t c) { return find_range(table, c) != nullptr; }

// Hangul syllables decompose and compose by rule.
constexpr char32_t hangul_s = 0xAC00, hangul_l = 0x1100, hangul_v = 0x1161, hangul_t = 0x11A7;
// The 28 trailing values include "none" as index 0, which is why `hangul_t` sits one below the
// first real trailing consonant.
constexpr char32_t hangul_l_count = 19, hangul_v_count = 21, hangul_t_count = 28;
constexpr char32_t hangul_n = hangul_v_count * hangul_t_count, hangul_count = hangul_l_count * hangul_n;

}  // namespace

// Expects a lead byte: a continuation byte is not told apart and gives 2.
std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// There is no bounds check, so `i` must be at the start of a complete character. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = 0x20AC and moves `i` by 3.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if (lead < 0xE0) {
    char32_t c = ((lead & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return c;
  }
  if (lead < 0xF0) {
    char32_t c = ((lead & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    i += 3;
    return c;
  }
  char32_t c = ((lead & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  i += 4;
  return c;
}

std::size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return in(white_space_17, c);
}

bool is_numeric(char32_t c) { return in(numeric_17, c); }

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case without letting neighbours in: '@' becomes
  // 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in(alphabetic_17, c) || is_numeric(c);
}

bool is_punctuation(char32_t c) { return in(punctuation_8, c); }

bool is_mark_nonspacing(char32_t c) { return in(mark_nonspacing_8, c); }

bool is_other(char32_t c) { return in(other_8, c); }

bool is_mark(char32_t c) { return in(mark_9, c); }

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in(word_16, c);
}

std::uint8_t script_of(char32_t c) {
  const ScriptRange* r = find_range(std::span<const ScriptRange>(scripts_9), c);
  return r ? r->script : 0;
}
std::uint8_t script_han() { return script_han_9; }
std::uint8_t script_hiragana() { return script_hiragana_9; }
std::uint8_t script_katakana() { return script_katakana_9; }

std::u32string to_lower(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
  // The one character whose lower case is two characters long: the array holds it first and its
  // result after it, as `Mapping` has room for a single target.
  if (c == lower_long_17[0]) return std::u32string(lower_long_17 + 1, 2);
  const auto* it = std::lower_bound(std::begin(lower_17), std::end(lower_17), c,
                                    [](const Mapping& m, char32_t x) { return m.from < x; });
  return std::u32string(1, it != std::end(lower_17) && it->from == c ? it->to : c);
}

// Makes spellings compare equal, so "White_Space" and "white space" both give "whitespace". A name
// with a non-ASCII byte has no key.
std::optional<std::string> regex_class_key(std::string_view name) {
  std::string key;
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    if (ch != ' ' && ch != '-' && ch != '_') key += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  }
  return key;
}

// `key` must already be in the form `regex_class_key` returns, since the comparison is exact. An
// unknown name gives null; otherwise the pointer stays valid for the whole run.
const std::string* regex_class_body(std::string_view key, ClassPlace place) {
  if (place == ClassPlace::posix_bracket) {
    static constexpr std::string_view posix[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                                 "lower", "print", "punct", "space", "upper", "word",  "xdigit"};
    if (std::find(std::begin(posix), std::end(posix), key) == std::end(posix)) return nullptr;
  }
  const auto* it = std::lower_bound(std::begin(class_names_16), std::end(class_names_16), key,
                                    [](const ClassName& n, std::string_view k) { return n.name < k; });
  if (it == std::end(class_names_16) || it->name != key) return nullptr;
  std::size_t set = it->set;
  const bool word_outside = place == ClassPlace::outside && key == "word";
  if (place == ClassPlace::posix_bracket && key == "punct") set = bracket_punct_16;

  // Each spelled out on first use, since most patterns name a few; the word
  // class outside brackets in the slot after the last class.
  constexpr std::size_t count = std::size(class_sets_16);
  static std::once_flag once[count + 1];
  static std::string bodies[count + 1];
  const std::size_t slot = word_outside ? count : set;
  // One flag per slot lets threads build different classes at once, while callers of the same
  // class wait for it. A body is not changed afterwards, so it can be read without a lock.
  std::call_once(once[slot], [&] {
    const ClassSet& s = class_sets_16[set];
    std::string& body = bodies[slot];
    // The body is bare ranges without enclosing brackets; 0x41 to 0x5A becomes \x{41}-\x{5A}.
    for (std::size_t k = s.offset; k < s.offset + s.count; ++k)
      body += fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", static_cast<std::uint32_t>(class_ranges_16[k].first),
                          static_cast<std::uint32_t>(class_ranges_16[k].last));
    if (word_outside) body += "\\x{B2}-\\x{B3}\\x{B9}-\\x{B9}\\x{BC}-\\x{BE}";
  });
  return &bodies[slot];
}

// Each group is a fold target with all the characters that fold to it, in ascending order. If K
// and U+212A both map to k, the group is K, k, U+212A.
const std::vector<std::u32string>& case_fold_groups() {
  static const std::vector<std::u32string> groups = [] {
    std::vector<std::pair<char32_t, char32_t>> by_target;  // (target, character)
    for (const Mapping& m : case_folds_16) by_target.emplace_back(m.to, m.from);
    std::sort(by_target.begin(), by_target.end());
    std::vector<std::u32string> out;
    for (std::size_t i = 0; i < by_target.size();) {
      std::u32string group(1, by_target[i].first);
      const char32_t target = by_target[i].first;
      // This inner loop is what advances `i`; it always takes at least one entry, so the outer
      // loop ends.
      for (; i < by_target.size() && by_target[i].first == target; ++i) group += by_target[i].second;
      std::sort(group.begin(), group.end());
      out.push_back(std::move(group));
    }
    return out;
  }();
  return groups;
}

int combining_class(char32_t c) {
  if (c < 0x300) return 0;
  const CombiningClass* r = find_range(std::span<const CombiningClass>(combining_9), c);
  return r ? r->value : 0;
}

// Expands recursively, because a pool character may itself decompose. Marks are appended as found,
// without ordering them by `combining_class`.
void append_decomposition(char32_t c, bool compat, std::u32string& out) {
  if (c >= hangul_s && c < hangul_s + hangul_count) {
    // For U+D55C, `s` is 10588: lead 18, vowel 0, trailing 4, giving 0x1112, 0x1161, 0x11AB.
    const char32_t s = c - hangul_s;
    out.push_back(hangul_l + s / hangul_n);
    out.push_back(hangul_v + (s % hangul_n) / hangul_t_count);
    if (s % hangul_t_count) out.push_back(hangul_t + s % hangul_t_count);
    return;
  }
  const auto* it = std::lower_bound(std::begin(decompositions_9), std::end(decompositions_9), c,
                                    [](const Decomposition& d, char32_t x) { return d.c < x; });
  if (it == std::end(decompositions_9) || it->c != c || (!it->canonical && !compat)) {
    out.push_back(c);
    return;
  }
  for (std::size_t k = 0; k < it->length; ++k) append_decomposition(decomposition_pool_9[it->offset + k], compat, out);
}

std::optional<char32_t> compose_pair(char32_t a, char32_t b) {
  if (a >= hangul_l && a < hangul_l + hangul_l_count && b >= hangul_v && b < hangul_v + hangul_v_count)
    return hangul_s + ((a - hangul_l) * hangul_v_count + (b - hangul_v)) * hangul_t_count;
  // Only a syllable without a trailing consonant can take one, hence the remainder test; `b` must
  // be above `hangul_t`, whose index means "none". 0xD558 with 0x11AB gives 0xD55C.
  if (a >= hangul_s && a < hangul_s + hangul_count && (a - hangul_s) % hangul_t_count == 0 && b > hangul_t &&
      b < hangul_t + hangul_t_count)
    return a + (b - hangul_t);
  // The table has to be sorted by `first`, then `second`, to match the order in which pairs
  // compare.
  const auto* it = std::lower_bound(std::begin(compositions_9), std::end(compositions_9), std::pair{a, b},
                                    [](const Composition& x, std::pair<char32_t, char32_t> k) {
                                      return std::pair{x.first, x.second} < k;
                                    });
  if (it == std::end(compositions_9) || it->first != a || it->second != b) return std::nullopt;
  return it->composite;
}

}  // namespace tarnel::runner::tokenizer
