// How a line's start reads to a model. The line is decoded lazily into units
// (a letter, a space, or a "soft" invisible character that may be read as a
// break or as nothing) until every start of the list has been decided, so a
// long line costs only its start. Each start is read the same way once, so a
// start and a line compare in one form: the skeletons of their characters.
#include "ilvo/host/host_lines.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kit/text/unicode.h"

namespace ilvo::host::host_line {

namespace {

enum class Kind : std::uint8_t { letter, space, soft };

struct Unit {
  Kind kind = Kind::letter;
  char32_t c = 0;       // the skeleton's character
  char32_t folded = 0;  // the character before its skeleton (markers are read on it); 0 after the first
};

// Blank to the eye though not White_Space.
bool blank_looking(char32_t c) {
  return c == 0x115F || c == 0x1160 || c == 0x2800 || c == 0x3164 || c == 0xFFA0 || c == 0x1D159;
}

bool is_mark(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_space(char32_t c) { return (c >= 0x1C && c <= 0x1E) || kit::text::is_white_space(c) || blank_looking(c); }

std::u16string utf16(std::u32string_view s) {
  std::u16string out;
  for (const char32_t c : s) {
    UChar units[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(n));
  }
  return out;
}

std::u32string utf32(const char16_t* s, std::int32_t length) {
  std::u32string out;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(reinterpret_cast<const UChar*>(s), i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Compatibility decomposition: widths, mathematical letters, ligatures.
std::u32string nfkd(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFKDInstance(&status);
  const std::u16string in = utf16(std::u32string(1, c));
  char16_t out[64];
  const std::int32_t length = U_SUCCESS(status) ? unorm2_normalize(n, reinterpret_cast<const UChar*>(in.data()),
                                                                   static_cast<std::int32_t>(in.size()),
                                                                   reinterpret_cast<UChar*>(out), 64, &status)
                                                : 0;
  if (U_FAILURE(status)) return std::u32string(1, c);
  return utf32(out, length);
}

struct SpoofChecker {
  USpoofChecker* checker = nullptr;
  SpoofChecker() {
    UErrorCode status = U_ZERO_ERROR;
    checker = uspoof_open(&status);
    if (U_FAILURE(status)) checker = nullptr;
  }
  ~SpoofChecker() {
    if (checker) uspoof_close(checker);
  }
  SpoofChecker(const SpoofChecker&) = delete;
  SpoofChecker& operator=(const SpoofChecker&) = delete;
};

// The UTS #39 skeleton: the prototype a character is confusable with.
// ICU's checking functions may share one checker across threads.
std::u32string skeleton(char32_t c) {
  static const SpoofChecker spoof;
  if (!spoof.checker) return std::u32string(1, c);
  const std::u16string in = utf16(std::u32string(1, c));
  char16_t out[64];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      uspoof_getSkeleton(spoof.checker, 0, reinterpret_cast<const UChar*>(in.data()),
                         static_cast<std::int32_t>(in.size()), reinterpret_cast<UChar*>(out), 64, &status);
  if (U_FAILURE(status)) return std::u32string(1, c);
  return utf32(out, length);
}

// Invisible to a reader: format and default-ignorable characters, and the
// controls that are not spaces (a terminal or a model shows them as nothing).
bool is_soft(char32_t c) { return kit::text::is_invisible(c) || u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

// The units one character of a line reads as.
std::vector<Unit> read_uncached(char32_t c) {
  if (is_space(c)) return {{Kind::space}};
  if (is_soft(c)) return {{Kind::soft}};
  std::vector<Unit> out;
  for (const char32_t d : nfkd(c)) {
    if (is_space(d)) {
      out.push_back({Kind::space});
    } else if (is_soft(d)) {
      out.push_back({Kind::soft});
    } else if (!is_mark(d)) {
      bool first = true;
      for (const char32_t e : skeleton(d)) {
        if (is_mark(e)) continue;
        out.push_back(is_space(e) ? Unit{Kind::space} : Unit{Kind::letter, e, first ? d : 0});
        first = false;
      }
    }
  }
  return out;
}

const std::vector<Unit>& read_char(char32_t c) {
  thread_local std::unordered_map<char32_t, std::vector<Unit>> cache;
  auto it = cache.find(c);
  if (it == cache.end()) {
    if (cache.size() > 4096) cache.clear();
    it = cache.emplace(c, read_uncached(c)).first;
  }
  return it->second;
}

// The characters the reader's Markdown puts a backslash before.
bool reader_escaped(char c) { return c == '*' || c == '[' || c == ']' || c == '\\' || c == '_' || c == '`'; }

class Reading {
 public:
  explicit Reading(std::string_view line) : line_(line) {}

  const Unit* at(std::size_t k) {
    while (units_.size() <= k && pos_ < line_.size()) decode_next();
    return k < units_.size() ? &units_[k] : nullptr;
  }
  bool letter_at(std::size_t k) {
    const Unit* u = at(k);
    return u && u->kind == Kind::letter;
  }
  // Past spaces and soft characters.
  std::size_t skip_blank(std::size_t k) {
    while (at(k) && !letter_at(k)) ++k;
    return k;
  }

 private:
  void decode_next() {
    if (line_[pos_] == '\\' && pos_ + 1 < line_.size() && reader_escaped(line_[pos_ + 1])) {
      const auto& units = read_char(static_cast<unsigned char>(line_[pos_ + 1]));
      units_.insert(units_.end(), units.begin(), units.end());
      pos_ += 2;
      return;
    }
    const char32_t c = kit::text::next_char(line_, pos_);
    const auto& units = read_char(c);
    units_.insert(units_.end(), units.begin(), units.end());
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  std::vector<Unit> units_;
};

// A list bullet as a reader sees one: the Markdown ones, any dash, the
// minus sign, the geometric shapes lists are drawn with, and a few dots.
bool is_bullet(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) == U_DASH_PUNCTUATION || c == 0x2212 || (c >= 0x25A0 && c <= 0x25FF))
    return true;
  switch (c) {
    case '-':
    case '*':
    case '+':
    case 0x00B7:  // middle dot
    case 0x2013:  // en dash
    case 0x2014:  // em dash
    case 0x2022:  // bullet
    case 0x2023:  // triangular bullet
    case 0x2043:  // hyphen bullet
    case 0x25AA:  // small black square
    case 0x25CF:  // black circle
    case 0x25E6:  // white bullet
      return true;
    default:
      return false;
  }
}

// Where the start proper begins, past leading blanks and the quote, list,
// numbered-list and heading markers before it, and how many markers there
// were.
struct Body {
  std::size_t at = 0;
  unsigned markers = 0;
};

Body body_of(Reading& r) {
  Body b{r.skip_blank(0), 0};
  const auto ends_marker = [&](std::size_t k) { return !r.letter_at(k); };
  const auto folded_at = [&](std::size_t k, char32_t want) { return r.letter_at(k) && r.at(k)->folded == want; };
  // A task-list box after a list item's marker belongs to the marker.
  const auto past_box = [&](std::size_t next) {
    const std::size_t box = r.skip_blank(next);
    if (box > next && folded_at(box, '[') && folded_at(box + 2, ']') && ends_marker(box + 3) &&
        (!r.letter_at(box + 1) || folded_at(box + 1, 'x') || folded_at(box + 1, 'X')))
      return box + 3;
    return next;
  };
  for (;;) {
    const Unit* u = r.at(b.at);
    if (!u || u->kind != Kind::letter) break;
    const char32_t c = u->folded;
    std::size_t next = b.at + 1;
    if (c == '>') {
      // A quote needs no space after it.
    } else if (c == '#') {
      while (next - b.at < 6 && r.letter_at(next) && r.at(next)->folded == '#') ++next;
      if (!ends_marker(next)) break;
    } else if (is_bullet(c)) {
      if (!ends_marker(next)) break;
      next = past_box(next);
    } else if (c >= '0' && c <= '9') {
      while (next - b.at < 9 && r.letter_at(next) && r.at(next)->folded >= '0' && r.at(next)->folded <= '9') ++next;
      if (!r.letter_at(next) || (r.at(next)->folded != '.' && r.at(next)->folded != ')')) break;
      ++next;
      if (!ends_marker(next)) break;
      next = past_box(next);
    } else {
      break;
    }
    b.at = r.skip_blank(next);
    ++b.markers;
  }
  return b;
}

struct Item {
  enum class Kind : std::uint8_t { letter, space, hole } kind;
  char32_t c = 0;
};

struct Pattern {
  unsigned markers = 0;
  std::vector<Item> items;
};

void append_items(Pattern& p, Reading& r, std::size_t k) {
  for (const Unit* u; (u = r.at(k)); ++k) {
    if (u->kind == Kind::letter)
      p.items.push_back({Item::Kind::letter, u->c});
    else if (p.items.empty() || p.items.back().kind != Item::Kind::space)
      p.items.push_back({Item::Kind::space});
  }
}

Pattern pattern_of(std::string_view start) {
  Pattern p;
  bool first = true;
  for (std::size_t from = 0;;) {
    const std::size_t hole = start.find("{}", from);
    const std::string_view part = start.substr(from, hole == std::string_view::npos ? hole : hole - from);
    Reading r(part);
    if (first) {
      const Body b = body_of(r);
      p.markers = b.markers;
      append_items(p, r, b.at);
      first = false;
    } else {
      append_items(p, r, 0);
    }
    if (hole == std::string_view::npos) break;
    p.items.push_back({Item::Kind::hole});
    from = hole + 2;
  }
  return p;
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = [] {
    std::vector<Pattern> out;
    for (const auto s : starts) out.push_back(pattern_of(s));
    return out;
  }();
  return all;
}

bool word_char(char32_t c) { return c == '_' || kit::text::is_alphanumeric(c) || is_mark(c); }

bool match(const std::vector<Item>& items, std::size_t i, Reading& r, std::size_t k) {
  if (i == items.size()) {
    // A start that ends in a letter or digit ends a word there.
    if (items.empty() || items.back().kind != Item::Kind::letter || !word_char(items.back().c)) return true;
    const Unit* u = r.at(k);
    return !u || u->kind != Kind::letter || !word_char(u->c);
  }
  const Item& item = items[i];
  const Unit* u = r.at(k);
  switch (item.kind) {
    case Item::Kind::letter:
      // A soft character before a letter is read as nothing.
      while (u && u->kind == Kind::soft) u = r.at(++k);
      return u && u->kind == Kind::letter && u->c == item.c && match(items, i + 1, r, k + 1);
    case Item::Kind::space:
      if (!u || u->kind == Kind::letter) return false;
      return match(items, i + 1, r, r.skip_blank(k));
    case Item::Kind::hole: {
      // One word, maybe empty (an element line without a reference): up to
      // the first space or the first character the start has next. Soft
      // characters in it are nothing, or its end before a space.
      const Item* next = i + 1 < items.size() ? &items[i + 1] : nullptr;
      for (bool letters = false;; ++k) {
        u = r.at(k);
        if (!u || u->kind == Kind::space) break;
        if (u->kind == Kind::soft) {
          if (letters && next && next->kind == Item::Kind::space) break;
          continue;
        }
        if (next && next->kind == Item::Kind::letter && u->c == next->c) break;
        letters = true;
      }
      return match(items, i + 1, r, k);
    }
  }
  return false;
}

}  // namespace

std::string filled(Start start, std::initializer_list<std::string_view> words) {
  std::string out;
  const std::string_view text = start.text();
  auto word = words.begin();
  for (std::size_t from = 0;;) {
    const std::size_t hole = text.find("{}", from);
    out += text.substr(from, hole == std::string_view::npos ? hole : hole - from);
    if (hole == std::string_view::npos) break;
    if (word != words.end()) out += *word++;
    from = hole + 2;
  }
  return out;
}

bool starts_like_host_line(std::string_view line) {
  Reading r(line);
  const Body b = body_of(r);
  return std::ranges::any_of(
      patterns(), [&](const Pattern& p) { return (p.markers == 0 || b.markers > 0) && match(p.items, 0, r, b.at); });
}

bool first_read_char_is(std::string_view line, char32_t c) {
  Reading r(line);
  const Unit* u = r.at(r.skip_blank(0));
  return u && u->kind == Kind::letter && u->folded == c;
}

}  // namespace ilvo::host::host_line
