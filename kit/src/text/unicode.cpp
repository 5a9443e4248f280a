/*
 * Decodes UTF-8 and builds character tests, trimming, splitting and case mapping on top, with ICU
 * supplying the character data. The decoding loops hold a byte index that next_char moves past one
 * character, and ill-formed bytes read as U+FFFD instead of failing. skip_char must advance
 * exactly as next_char does, because char_count and prefix_chars count with it and shorten
 * combines the two. The trimming, prefix and splitting functions return views into the caller's
 * text, which must outlive them.
 */
#include "kit/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace kit::text {

// Needs i < s.size(), because U8_NEXT reads a byte before it looks at the length. Offsets pass
// through a 32-bit integer, so the text must be shorter than 2^31 bytes.
char32_t next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  auto idx = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), idx, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
  // Set for surrogates and for values above U+10FFFF, which have no UTF-8 form.
  if (err) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Advances `i` past one scalar value as next_char does, without decoding
// the common well-formed forms (ASCII, two bytes, three bytes off the
// surrogate and overlong edges); anything else is left to next_char.
void skip_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
  } else if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && continuation(s[i + 1])) {
    i += 2;
  } else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && i + 2 < s.size() && continuation(s[i + 1]) &&
             continuation(s[i + 2])) {
    i += 3;
  } else {
    next_char(s, i);
  }
}

}  // namespace

// Counting walks every page text the programs bound, so ASCII is counted
// eight bytes at a time and only other bytes are decoded.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t word;
    while (i + 8 <= s.size()) {
      std::memcpy(&word, s.data() + i, 8);
      // A set high bit in any of the eight bytes means one is not ASCII. The outer loop then takes
      // a single character and tries eight bytes again from there.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
      n += 8;
    }
    if (i == s.size()) break;
    skip_char(s, i);
    ++n;
  }
  return n;
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops early when the text has fewer than n characters; i stays on a character boundary, so the
  // cut never splits a sequence.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) skip_char(s, i);
  return s.substr(0, i);
}

std::string shorten(std::string_view s, std::size_t max) {
  if (char_count(s) <= max) return std::string(s);
  // With no room even for the ellipsis the result is empty, and max - 1 below cannot wrap around.
  if (max == 0) return {};
  // The ellipsis counts towards max: "abcdef" with max 4 keeps "abc" and gains U+2026.
  std::string out(prefix_chars(s, max - 1));
  out += "\xE2\x80\xA6";
  return out;
}

// The White_Space property is a fixed list (the tests compare it with ICU
// for every code point); it is asked for every character of page text.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_invisible(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // Neither test covers the other: U+034F is default-ignorable but a combining mark, and U+0600 is
  // a format character but not default-ignorable.
  return u_charType(u) == U_FORMAT_CHAR || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

char32_t fold_width(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  const auto type = u_getIntPropertyValue(u, UCHAR_DECOMPOSITION_TYPE);
  // Only wide and narrow forms are folded, so U+FF21 becomes "A", while a ligature, whose
  // decomposition is of another type, is returned as it is.
  if (type != U_DT_WIDE && type != U_DT_NARROW) return c;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  UChar buffer[4];
  // The raw decomposition is a single mapping step, and its length is negative when the character
  // has none.
  const std::int32_t length = U_SUCCESS(status) ? unorm2_getRawDecomposition(nfkc, u, buffer, 4, &status) : 0;
  if (U_FAILURE(status) || length <= 0) return c;
  UChar32 folded;
  std::int32_t i = 0;
  U16_NEXT(buffer, i, length, folded);
  // The mapping is used only if one code point fills it; a longer one does not fit the return
  // value.
  return i == length ? static_cast<char32_t>(folded) : c;
}

// The byte-level twin of is_white_space: both must accept the same characters. Gives the length in
// bytes, or 0 for other characters, for an index past the end and for one inside a character.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = at(0);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  switch (c) {
    case 0xC2:
      return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
    case 0xE1:
      return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (at(1) == 0x80) {
        const unsigned char d = at(2);
        return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // The offset just after the last character that is not white space. Decoding runs forwards from
  // the start, so text of white space alone leaves it at 0 and gives an empty view.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();)
    if (!is_white_space(next_char(s, i))) end = i;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; a word is pushed only when one is, so repeated white space
  // yields no empty entries.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const bool ws = is_white_space(next_char(s, i));
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  // Wider than decimal digits: the Roman numeral U+2163 and the fraction U+00BD count as well.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view s) {
  // Fast path: plain ASCII.
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return to_ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_char(s, i);
    // Full mapping of one character, outside any locale or context.
    UChar in[2];
    // Because each character is mapped alone, a capital sigma at the end of a word becomes U+03C3,
    // not the final form U+03C2.
    std::int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
    UChar low[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(low, 8, in, in_len, "", &status);
    if (U_FAILURE(status)) {
      // A character that ICU cannot map is kept unchanged, and the rest of the text is still
      // lower-cased.
      append_utf8(out, c);
      continue;
    }
    // One character can map to several, so the whole result is walked: U+0130 yields "i" and
    // U+0307.
    for (std::int32_t k = 0; k < n;) {
      UChar32 cp;
      U16_NEXT(low, k, n, cp);
      append_utf8(out, static_cast<char32_t>(cp));
    }
  }
  return out;
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences come through intact.
std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  // The sizes must be compared first, since this form of std::equal reads as many elements from b
  // as a holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::string to_upper(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // Upper-casing has no context conditions outside a locale, so the whole
  // text goes through ICU at once.
  std::u16string in;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<UChar32>(next_char(s, i));
    UChar unit[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(unit, n, c);
    in.append(reinterpret_cast<const char16_t*>(unit), static_cast<std::size_t>(n));
  }
  // Full mappings grow a character to at most three units.
  std::u16string up(in.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n =
      u_strToUpper(reinterpret_cast<UChar*>(up.data()), static_cast<std::int32_t>(up.size()),
                   reinterpret_cast<const UChar*>(in.data()), static_cast<std::int32_t>(in.size()), "", &status);
  // On failure the whole text comes back in its original case, not partly converted.
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  // Upper-casing can need more bytes than the input: U+0149 takes two, and its mapping, U+02BC and
  // "N", takes three.
  out.reserve(s.size() + 8);
  for (std::int32_t k = 0; k < n;) {
    UChar32 cp;
    U16_NEXT(up.data(), k, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// Appends what to_lower would give for this one character, but through the simple mapping, with no
// UTF-16 buffers.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    return;
  }
  // Outside a locale and a context, U+0130 is the one character whose full
  // lower-case mapping differs from the simple one (it gains U+0307).
  if (c == U'\u0130') {
    out += "i\xCC\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

}  // namespace kit::text
