/*
 * Reads JSON by typed pulls, from text with Reader or from a Value in memory with ValueReader.
 * Callers peek at the kind of the next value, then call the matching read; containers are opened,
 * stepped through with next_element or next_key, and closed with their end call. Reader moves p_
 * through the text and keeps a flag per open container in first_, while ValueReader keeps a stack
 * of frames over the tree. Both store the first error and drop later ones. parse joins the steps:
 * one value, then nothing but whitespace.
 */
#include "kit/json/reader.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "kit/json/detail/scan.h"
#include "kit/json/number_text.h"
#include "kit/text/quoted.h"
#include "kit/text/utf8.h"

namespace kit::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 turns into an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four bytes; U+00E9 gives C3 A9. Surrogate pairs must be joined
// beforehand, as half a pair would come out as three bytes that are not valid UTF-8.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Objects up to this many members look for a repeated key by a plain scan.
constexpr std::size_t kSmallObject = 16;

// Parses a JSON number text that std::from_chars may refuse as out of range.
double parse_double(std::string_view text, bool& overflow) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  overflow = false;
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow; the C locale keeps '.' the decimal point.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminated string, which a view into a longer text is not.
    std::string z(text);
    d = strtod_l(z.c_str(), nullptr, c_locale);
    // `1e400` comes back as infinity and counts as overflow; `1e-400` comes back as zero and does
    // not.
    overflow = d == HUGE_VAL || d == -HUGE_VAL;
  }
  return d;
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The wording follows how the number is stored: 1 gives integer `1`, while 1.0 gives floating
// point `1.0`.
std::string describe_number(const Number& n) {
  switch (n.kind()) {
  case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u64());
  case Number::Kind::signed_int: return fmt::format("integer `{}`", n.i64());
  case Number::Kind::floating: break;
  }
  // Infinities and NaN are named here because format_double needs digits and an exponent to lay
  // out.
  if (!std::isfinite(n.f64()))
    return fmt::format("floating point `{}`", n.f64() > 0 ? "inf" : (n.f64() < 0 ? "-inf" : "NaN"));
  return "floating point `" + format_double(n.f64()) + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  text::append_quoted(out, s);
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
  case Value::Kind::null: return "null";
  case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
  case Value::Kind::number: return describe_number(v.as_number());
  case Value::Kind::string: return describe_string(v.as_string());
  case Value::Kind::array: return "sequence";
  case Value::Kind::object: return "map";
  }
  return "null";
}

// ---------------------------------------------------------------- Reader

void Reader::set_error(std::string message, const char* at, bool positioned) {
  if (failed_) return;
  failed_ = true;
  error_.message = std::move(message);
  if (!positioned) return;
  // Line from 1; column counts the bytes of the line up to `at`.
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q)
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  error_.line = line;
  error_.column = static_cast<std::size_t>(at - line_start);
}

// For errors in bytes already consumed: the column is that of the last byte read.
bool Reader::error_here(std::string_view message) {
  set_error(std::string(message), p_, true);
  return false;
}

// For errors in the byte p_ still stands on: one is added so that its own column, counted from 1,
// comes out. At the end of the text there is no such byte, and p_ is used as it is.
bool Reader::error_ahead(std::string_view message) {
  set_error(std::string(message), p_ == end_ ? p_ : p_ + 1, true);
  return false;
}

// Stores the message without a position, which fix_position can add later.
bool Reader::fail(std::string message) {
  set_error(std::move(message), p_, false);
  return false;
}

// Gives an error that has no position the current one and leaves the others alone. failed_ is
// cleared first because set_error would otherwise return at once.
void Reader::fix_position() {
  if (!failed_ || error_.has_position()) return;
  failed_ = false;
  std::string m = std::move(error_.message);
  set_error(std::move(m), p_, true);
}

// Tells the kind from the first byte alone and leaves p_ on it; the read calls count on that when
// they step over the byte. `nope` therefore passes as null here and fails in ident.
bool Reader::peek_slow(Next& next) {
  skip_ws();
  if (at_end()) return error_ahead(kEofValue);
  switch (*p_) {
  case 'n': next = Next::null; return true;
  case 't':
  case 'f': next = Next::boolean; return true;
  case '"': next = Next::string; return true;
  case '[': next = Next::array; return true;
  case '{': next = Next::object; return true;
  case '-': next = Next::number; return true;
  default:
    if (is_digit(*p_)) {
      next = Next::number;
      return true;
    }
    return error_ahead(kExpectedValue);
  }
}

// Matches the letters after the first one. A wrong byte is consumed before the error is set, so
// the column points to it: `nul!` reports column 4.
bool Reader::ident(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) return error_here(kEofValue);
    const char got = *p_++;
    if (got != c) return error_here(kExpectedIdent);
  }
  return true;
}

bool Reader::read_null() {
  ++p_;
  return ident("ull");
}

bool Reader::read_bool(bool& out) {
  // peek lets only `t` and `f` through as a boolean, so anything but `t` can be taken for the
  // start of `false`.
  out = *p_++ == 't';
  return ident(out ? "rue" : "alse");
}

// Whether the digits after the decimal point (if any) hold a non-zero one.
bool Reader::has_fraction_digits(const char* start) const {
  const char* q = start;
  while (q < p_ && *q != '.') ++q;
  for (++q; q < p_ && is_digit(*q); ++q)
    if (*q != '0') return true;
  return false;
}

// Checks the grammar and gathers the value in one pass, then takes the first result that fits: an
// integer, a double from one exact operation, or a slower conversion of the whole text. Where the
// range is not checked, a number too large for a double becomes infinity instead of an error.
bool Reader::scan_number(Number& out, bool check_range) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (at_end()) return error_here(kEofValue);
  const char first = *p_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // JSON allows no leading zeros, so `01` fails at the 1, while `0`, `0.5` and `0e1` go on.
    if (!at_end() && is_digit(*p_)) return error_ahead(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(*p_)) {
      // The test comes before the multiplication, so the sum cannot wrap. 18446744073709551615
      // still fits; with 6 as its last digit it sets overflow, and the number becomes a double
      // converted from its text.
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (significand > (UINT64_MAX - d) / 10) overflow = true;
      else significand = significand * 10 + d;
      ++p_;
    }
  } else {
    return error_here(kInvalidNumber);
  }
  // All digits as one integer while it stays exact in a double, for the
  // fast conversion below.
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  // digits goes on to take in the fraction, while significand keeps the integer part for the
  // integer results and for the zero test on a huge exponent.
  std::uint64_t digits = significand;
  bool exact = !overflow && significand <= kExact;
  int fraction_digits = 0;
  bool is_float = overflow;
  if (!at_end() && *p_ == '.') {
    is_float = true;
    ++p_;
    if (at_end()) return error_ahead(kEofValue);
    if (!is_digit(*p_)) return error_ahead(kInvalidNumber);
    while (!at_end() && is_digit(*p_)) {
      if (exact) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (digits > (kExact - d) / 10) {
          // A digit that would carry the total past 2^53 ends the fast path; the digits after it
          // are only checked.
          exact = false;
        } else {
          digits = digits * 10 + d;
          ++fraction_digits;
        }
      }
      ++p_;
    }
  }
  std::int32_t exp10 = 0;
  if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool positive_exp = true;
    if (!at_end() && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
    if (at_end()) return error_here(kEofValue);
    if (!is_digit(*p_)) {
      // The bad byte is consumed first, so that error_here reports its column.
      ++p_;
      return error_here(kInvalidNumber);
    }
    std::int32_t exp = *p_++ - '0';
    while (!at_end() && is_digit(*p_)) {
      const int d = *p_++ - '0';
      // 2147483647 is the largest exponent that passes; 2147483648 has 214748364 in exp and 8 in
      // d, and enters the branch.
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || d > INT32_MAX % 10)) {
        // An exponent past 32 bits: infinite unless the number is zero or tiny.
        const bool infinite = positive_exp && (overflow || significand != 0 || has_fraction_digits(start));
        if (infinite && check_range && refuse_out_of_range_) return error_here(kNumberOutOfRange);
        while (!at_end() && is_digit(*p_)) ++p_;
        // `1e9999999999` is infinite; `0e9999999999` and `1e-9999999999` both give zero, with the
        // sign kept.
        const double v = infinite ? HUGE_VAL : 0.0;
        out = Number::from_double(negative ? -v : v);
        return true;
      }
      exp = exp * 10 + d;
    }
    exp10 = positive_exp ? exp : -exp;
  }
  if (!is_float) {
    if (!negative) {
      out = Number::from_u64(significand);
      return true;
    }
    // -0 and values below the i64 range become floating point.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // The subtraction wraps in unsigned arithmetic, so -9223372036854775808 comes out as the
      // lowest i64 without a signed overflow.
      out = Number::from_i64(static_cast<std::int64_t>(0 - significand));
      return true;
    }
  }
  // Both the digits and the power of ten are exact doubles, so one
  // multiplication or division rounds correctly (Clinger's fast path).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // `1.25` gives digits 125 and e -2, so 125 / 100; `1.5e3` gives 15 and e 2, so 15 * 100. The
  // wider type keeps the subtraction from overflowing near the lowest exponents.
  const std::int64_t e = static_cast<std::int64_t>(exp10) - fraction_digits;
  if (exact && e >= -22 && e <= 22) {
    double v = static_cast<double>(digits);
    v = e < 0 ? v / kPow10[-e] : v * kPow10[e];
    out = Number::from_double(negative ? -v : v);
    return true;
  }
  bool out_of_range = false;
  // Too many digits or too large a power for the table: the text is converted again from the
  // start, sign included.
  const double d = parse_double(std::string_view(start, static_cast<std::size_t>(p_ - start)), out_of_range);
  if (out_of_range && check_range && refuse_out_of_range_) return error_here(kNumberOutOfRange);
  out = Number::from_double(d);
  return true;
}

bool Reader::read_number(Number& out) { return scan_number(out); }

bool Reader::read_number_text(Number& out, std::string_view& text) {
  const char* start = p_;
  if (!scan_number(out)) return false;
  // The number as it was spelled, with sign and exponent. It points into the input and is valid
  // only as long as that is.
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// Reads a string body after the opening quote; the view points into the text
// when there are no escapes, else into `scratch`. Invalid UTF-8 is reported
// where the run of plain bytes holding it ends (at its closing quote or
// escape), after any control character or end of text in that run.
bool Reader::scan_string(std::string_view& out, std::string& scratch) {
  const char* start = p_;
  bool escaped = false;
  bool invalid = false;  // invalid UTF-8 since the last escape
  // A view handed out earlier from this same scratch ends here, so a caller must copy such a
  // string before the next scan.
  scratch.clear();
  // seg marks the first plain byte not yet copied. In `ab\ncd`, `ab` is copied when the escape is
  // met and `cd` at the closing quote.
  const char* seg = p_;
  for (;;) {
    // Skip plain bytes, a block at a time while a whole block is left.
    while (end_ - p_ >= static_cast<std::ptrdiff_t>(detail::kBlock)) {
      // k is the distance to the first byte that needs a look, or kBlock when the block has none
      // and the next one can be tried.
      const std::size_t k = detail::first_to_look(p_);
      p_ += k;
      if (k != detail::kBlock) break;
    }
    while (p_ != end_ && !detail::needs_look(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ == end_) return error_here(kEofString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x80) {
      // A run of multi-byte sequences (text in most scripts) is checked here
      // without going back to the block scan for each one.
      const auto* q = reinterpret_cast<const unsigned char*>(p_);
      const auto* e = reinterpret_cast<const unsigned char*>(end_);
      while (!invalid && q != e && *q >= 0x80) {
        const std::size_t n = text::utf8_sequence_length(q, e);
        if (n == 0) invalid = true;
        else q += n;
      }
      p_ = reinterpret_cast<const char*>(q);
      // Steps over one bad byte; without this the outer loop would stop at the same byte forever.
      if (invalid && p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80) ++p_;
      continue;
    }
    if (c == '"') {
      const char* stop = p_;
      ++p_;
      if (invalid) return error_here(kInvalidCodePoint);
      if (!escaped) {
        // With no escape the bytes between the quotes are already the value, so nothing is copied.
        out = std::string_view(start, static_cast<std::size_t>(stop - start));
      } else {
        scratch.append(seg, stop);
        out = scratch;
      }
      return true;
    }
    if (c != '\\') {
      ++p_;
      return error_here(kControlCharacter);
    }
    if (invalid) return error_here(kInvalidCodePoint);
    scratch.append(seg, p_);
    escaped = true;
    ++p_;
    if (at_end()) return error_here(kEofString);
    const char e = *p_++;
    switch (e) {
    case '"': scratch.push_back('"'); break;
    case '\\': scratch.push_back('\\'); break;
    case '/': scratch.push_back('/'); break;
    case 'b': scratch.push_back('\b'); break;
    case 'f': scratch.push_back('\f'); break;
    case 'n': scratch.push_back('\n'); break;
    case 'r': scratch.push_back('\r'); break;
    case 't': scratch.push_back('\t'); break;
    case 'u': {
      // Four hex digits; the error points just past the first bad one.
      auto hex4 = [&](std::uint32_t& v) {
        // With fewer than four bytes left the text counts as ended, even when a quote is among
        // them.
        if (end_ - p_ < 4) {
          p_ = end_;
          return error_here(kEofString);
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(*p_++);
          if (h < 0) return error_here(kInvalidEscape);
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
      };
      std::uint32_t n1 = 0;
      if (!hex4(n1)) return false;
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here(kLoneSurrogate);
      if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        if (at_end()) return error_here(kEofString);
        if (*p_ != '\\') {
          ++p_;
          return error_here(kEndOfHexEscape);
        }
        ++p_;
        if (at_end()) return error_here(kEofString);
        if (*p_ != 'u') {
          ++p_;
          return error_here(kEndOfHexEscape);
        }
        ++p_;
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here(kLoneSurrogate);
        append_utf8(scratch, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      } else {
        append_utf8(scratch, n1);
      }
      break;
    }
    default: return error_here(kInvalidEscape);
    }
    // The escape is dealt with, so the next run to copy starts behind it.
    seg = p_;
  }
}

// Opens a container with p_ on its bracket. The level is taken before the test, so a count of 1
// refuses the next container and a count of 2 allows one. The end calls give the level back.
bool Reader::enter_slow() {
  if (--remaining_depth_ == 0) return error_ahead(kRecursionLimit);
  ++p_;
  // 1 means that nothing has been read in this container yet, so no comma is due.
  first_.push_back(1);
  return true;
}

// Stops at the closing bracket without consuming it, which is left to end_array. When more is
// true, p_ stands where an element should start, and the caller must read it before asking again.
bool Reader::next_element_slow(bool& more) {
  skip_ws();
  if (at_end()) return error_ahead(kEofList);
  if (*p_ == ']') {
    more = false;
    return true;
  }
  // Before the first element no comma is looked for, so `[,1]` passes here and fails with an
  // expected value once the element is read.
  if (!first_.back()) {
    if (*p_ != ',') return error_ahead(kExpectedListCommaOrEnd);
    ++p_;
    skip_ws();
    if (at_end()) return error_ahead(kEofValue);
    if (*p_ == ']') return error_ahead(kTrailingComma);
  }
  first_.back() = 0;
  more = true;
  return true;
}

// Also called while unwinding from an error, to keep remaining_depth_ and first_ in step with the
// open containers. Errors met then are dropped, and the result is false even when the bracket is
// found.
bool Reader::end_array_slow() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  skip_ws();
  if (at_end()) return error_ahead(kEofList);
  if (*p_ == ']') {
    ++p_;
    return !failed_;
  }
  // Reached when the caller stops early. In `[1,2]` with only the 1 taken, the comma is followed
  // by a value and gives trailing characters; `[1,]` gives a trailing comma.
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (!at_end() && *p_ == ']') return error_ahead(kTrailingComma);
    return error_ahead(kTrailingCharacters);
  }
  return error_ahead(kTrailingCharacters);
}

// Works like next_element_slow, but reads the key as well when there is one. The caller must then
// call colon before it reads the value.
bool Reader::next_key_slow(std::string_view& key, bool& more) {
  skip_ws();
  if (at_end()) return error_ahead(kEofObject);
  if (*p_ == '}') {
    more = false;
    return true;
  }
  if (!first_.back()) {
    if (*p_ != ',') return error_ahead(kExpectedObjectCommaOrEnd);
    ++p_;
    skip_ws();
  }
  first_.back() = 0;
  if (at_end()) return error_ahead(kEofValue);
  if (*p_ == '}') return error_ahead(kTrailingComma);
  // `{,` ends here too: no comma is looked for before the first key, so it is taken for a bad key.
  if (*p_ != '"') return error_ahead(kKeyMustBeString);
  more = true;
  // The key may lie in the reader's scratch, so it must be copied before the value is read if it
  // is needed afterwards.
  return read_string(key);
}

bool Reader::colon_slow() {
  skip_ws();
  if (at_end()) return error_ahead(kEofObject);
  if (*p_ != ':') return error_ahead(kExpectedColon);
  ++p_;
  return true;
}

// Gives back the level and the flag before looking at the text, so they are restored even when the
// brace is missing.
bool Reader::end_object_slow() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  skip_ws();
  if (at_end()) return error_ahead(kEofObject);
  if (*p_ == '}') {
    ++p_;
    return !failed_;
  }
  // A caller that stops before the last member gets this message too, whatever follows the comma.
  if (*p_ == ',') return error_ahead(kTrailingComma);
  return error_ahead(kTrailingCharacters);
}

bool Reader::skip_string() {
  std::string_view v;
  ++p_;
  // Escapes are decoded even though the result is dropped, so a skipped string must meet the same
  // rules as one that is read.
  return scan_string(v, scratch_);
}

// Walks over one value by recursion and checks its grammar without building it. An error inside
// makes the whole skip fail.
bool Reader::skip_value() {
  Next next;
  if (!peek(next)) return false;
  switch (next) {
  case Next::null: return read_null();
  case Next::boolean: {
    bool b;
    return read_bool(b);
  }
  case Next::number: {
    Number n;
    return scan_number(n, false);  // a skipped number is never range-checked
  }
  case Next::string: return skip_string();
  case Next::array: {
    if (!begin_array()) return false;
    bool more;
    bool ok = true;
    while ((ok = next_element(more)) && more)
      if (!(ok = skip_value())) break;
    // Called even after an element has failed, since the level opened above must be given back. ok
    // tells how the loop went, closed how the bracket did.
    const bool closed = end_array();
    if (!ok || !closed) {
      fix_position();
      return false;
    }
    return true;
  }
  case Next::object: {
    if (!begin_object()) return false;
    bool more;
    std::string_view key;
    bool ok = true;
    while ((ok = next_key(key, more)) && more)
      if (!(ok = colon() && skip_value())) break;
    const bool closed = end_object();
    if (!ok || !closed) {
      fix_position();
      return false;
    }
    return true;
  }
  }
  return false;
}

// Needs p_ on the first byte of the value, as peek leaves it. An array or object gives false with
// no error stored, so callers must sort those out first.
bool Reader::read_scalar(Next next, Value& out) {
  switch (next) {
  case Next::null: out.v_.emplace<std::monostate>(); return read_null();
  case Next::boolean: {
    bool b;
    if (!read_bool(b)) return false;
    out.v_.emplace<bool>(b);
    return true;
  }
  case Next::number: {
    Number n;
    if (!scan_number(n)) return false;
    out.v_.emplace<Number>(n);
    return true;
  }
  case Next::string: {
    std::string_view s;
    if (!read_string(s)) return false;
    // Copied into the value, because the next scan may overwrite what s points to.
    out.v_.emplace<std::string>(s);
    return true;
  }
  default: return false;
  }
}

// Builds a value by recursion. values_ and members_ serve as stacks: a call works only above its
// own base and cuts back to it before returning, whether it succeeds or fails, so the items of the
// callers below stay as they were.
bool Reader::read_value_at(Value& out, bool keep_repeats) {
  Next next;
  if (!peek(next)) return false;
  switch (next) {
  case Next::null:
  case Next::boolean:
  case Next::number:
  case Next::string: return read_scalar(next, out);
  case Next::array: {
    if (!begin_array()) return false;
    // Elements gather on a stack shared by all depths, so each array is
    // allocated once at its final size.
    const std::size_t base = values_.size();
    bool more;
    bool ok = true;
    while ((ok = next_element(more)) && more) {
      // A scalar is read in place; a container is built aside, as building
      // it grows the stack.
      Next n;
      if (!(ok = peek(n))) break;
      if (n != Next::array && n != Next::object) {
        // The reference from emplace_back stays good because read_scalar adds nothing to values_.
        // If the read fails, the new slot is cut off with the rest below.
        if (!(ok = read_scalar(n, values_.emplace_back()))) break;
        continue;
      }
      Value element;
      if (!(ok = read_value_at(element, keep_repeats))) break;
      values_.push_back(std::move(element));
    }
    const bool closed = end_array();
    if (!ok || !closed) {
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
      fix_position();
      return false;
    }
    out.v_.emplace<Array>(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                          std::make_move_iterator(values_.end()));
    // The elements have been moved from but still occupy the stack, and would be taken for the
    // caller's own if they stayed.
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
    return true;
  }
  case Next::object: {
    if (!begin_object()) return false;
    // Members gather on a shared stack as elements do; a repeated key is
    // found by a scan while the object is small, by the object's own index
    // once it is large.
    const std::size_t base = members_.size();
    // Empty while the object is small; once it is set, members no longer go through members_.
    std::optional<Object> large;
    bool more;
    std::string_view key_view;
    bool ok = true;
    while ((ok = next_key(key_view, more)) && more) {
      if (large) {
        // Copied first, because reading the value may overwrite the bytes key_view points to.
        std::string key(key_view);
        Value v;
        if (!(ok = colon() && read_value_at(v, keep_repeats))) break;
        // With keep_repeats the members stay in text order, repeats included; otherwise the later
        // value takes over the entry of the earlier one.
        if (keep_repeats) large->push_back_unchecked(std::move(key), std::move(v));
        else large->insert_or_assign(std::move(key), std::move(v));
        continue;
      }
      // In `{"a":1,"b":2,"a":3}` the second `a` finds the first slot, so the object ends up with a
      // as 3, then b as 2. The scan starts at base, so keys of outer objects are never matched.
      Member* same = nullptr;
      if (!keep_repeats)
        for (std::size_t i = base; i < members_.size(); ++i) {
          const std::string& k = members_[i].first;
          // The first byte is compared only when there is one: an empty
          // key must find its repeat too.
          if (k.size() == key_view.size() && (k.empty() || k[0] == key_view[0]) && k == key_view) {
            same = &members_[i];
            break;
          }
        }
      // The key is stored before the value is read (which may grow the
      // stack), so the view into the reader's text or scratch is not reused.
      const std::size_t slot = same ? static_cast<std::size_t>(same - members_.data()) : members_.size();
      if (!same) members_.emplace_back(std::string(key_view), Value());
      Next n;
      if (!(ok = colon() && peek(n))) break;
      if (n != Next::array && n != Next::object) {
        if (!(ok = read_scalar(n, members_[slot].second))) break;
      } else {
        // Built aside, since the slot could move while the nested value is read; it is looked up
        // again by index afterwards.
        Value v;
        if (!(ok = read_value_at(v, keep_repeats))) break;
        members_[slot].second = std::move(v);
      }
      // The 17th member moves the lot into large. The keys are already known to differ, or repeats
      // are wanted, so they go in without a check.
      if (members_.size() - base > kSmallObject) {
        large.emplace();
        large->reserve(2 * kSmallObject);
        for (std::size_t i = base; i < members_.size(); ++i)
          large->push_back_unchecked(std::move(members_[i].first), std::move(members_[i].second));
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
      }
    }
    const bool closed = end_object();
    if (!ok || !closed) {
      // Takes off the members read so far, including one whose key was stored but whose value
      // failed.
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
      fix_position();
      return false;
    }
    if (large) {
      out = Value(std::move(*large));
      return true;
    }
    out.v_.emplace<Object>(
        Object(std::vector<Member>(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                                   std::make_move_iterator(members_.end()))));
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    return true;
  }
  }
  return false;
}

// Of a repeated key, the last value counts.
bool Reader::read_value(Value& out) { return read_value_at(out, false); }
// Repeated members all stay in the tree, in text order.
bool Reader::read_buffered(Value& out) { return read_value_at(out, true); }

// Reads past a scalar to name its value, so the position lies at its end, and a malformed scalar
// reports its own error instead. An array or object is named by kind alone, with p_ still on its
// bracket.
bool Reader::invalid_type(std::string_view expected) {
  Next next;
  if (!peek(next)) return false;
  std::string found;
  switch (next) {
  case Next::null:
    if (!read_null()) return false;
    found = "null";
    break;
  case Next::boolean: {
    bool b;
    if (!read_bool(b)) return false;
    found = b ? "boolean `true`" : "boolean `false`";
    break;
  }
  case Next::number: {
    Number n;
    if (!scan_number(n)) return false;
    found = describe_number(n);
    break;
  }
  case Next::string: {
    std::string_view s;
    if (!read_string(s)) return false;
    found = describe_string(s);
    break;
  }
  case Next::array: found = "sequence"; break;
  case Next::object: found = "map"; break;
  }
  set_error(fmt::format("invalid type: {}, expected {}", found, expected), p_, true);
  return false;
}

// Meant for after the outermost value: only whitespace may follow, so `1 2` fails at the 2. An
// earlier error makes it fail as well.
bool Reader::end() {
  if (failed_) return false;
  skip_ws();
  if (!at_end()) return error_ahead(kTrailingCharacters);
  return true;
}

bool Reader::expected_value() {
  skip_ws();
  return error_ahead(kExpectedValue);
}

// Closes an object that must have no more members: after whitespace, any byte but `}` is an error,
// a comma included. A container must still be open, since first_ is popped without a test.
bool Reader::end_enum_object() {
  ++remaining_depth_;
  first_.pop_back();
  skip_ws();
  if (at_end()) return error_here(kEofObject);
  if (*p_ != '}') return error_here(kExpectedValue);
  ++p_;
  return true;
}

// ---------------------------------------------------------------- ValueReader

const Value* ValueReader::current() const {
  if (stack_.empty()) return root_done_ ? nullptr : root_;
  const Frame& f = stack_.back();
  if (const Array* a = f.container->if_array()) return f.index < a->size() ? &(*a)[f.index] : nullptr;
  const Object& o = f.container->as_object();
  return f.index < o.size() ? &o[f.index].second : nullptr;
}

// The value reads finish with this call. It moves the innermost frame to its next item, or marks
// the root as read when no container is open.
void ValueReader::advance() {
  if (stack_.empty()) {
    root_done_ = true;
    return;
  }
  Frame& f = stack_.back();
  ++f.index;
  f.key_pending = false;
}

bool ValueReader::peek(Next& next) {
  const Value* v = current();
  if (!v) return fail("EOF while parsing a value");
  // The cast holds only while Next and Value::Kind list the kinds with the same numbers.
  next = static_cast<Next>(v->kind());
  return true;
}

bool ValueReader::read_null() {
  advance();
  return true;
}

// The scalar reads do not test for a current value or its kind; the caller must have learned both
// from peek.
bool ValueReader::read_bool(bool& out) {
  out = current()->as_bool();
  advance();
  return true;
}

bool ValueReader::read_number(Number& out) {
  out = current()->as_number();
  advance();
  return true;
}

bool ValueReader::read_string(std::string_view& out) {
  out = current()->as_string();
  advance();
  return true;
}

bool ValueReader::read_string(std::string& out) {
  out = current()->as_string();
  advance();
  return true;
}

// The parent's index stays on this container while its items are read; end_array moves it on.
bool ValueReader::begin_array() {
  stack_.push_back({current(), 0, false});
  return true;
}

// Changes nothing: the index moves when an element is read or skipped, so asking twice gives the
// same answer.
bool ValueReader::next_element(bool& more) {
  const Frame& f = stack_.back();
  more = f.index < f.container->as_array().size();
  return true;
}

bool ValueReader::end_array() {
  // Copied because the pop destroys the frame. The pop must come before advance, which would
  // otherwise move the closed frame and not its parent.
  const Frame f = stack_.back();
  stack_.pop_back();
  advance();
  const std::size_t n = f.container->as_array().size();
  if (failed_) return false;
  // A caller that took two of three elements gets an error naming length 3, the full size of the
  // array.
  if (f.index < n) return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  return true;
}

bool ValueReader::begin_object() {
  stack_.push_back({current(), 0, false});
  return true;
}

bool ValueReader::next_key(std::string_view& key, bool& more) {
  Frame& f = stack_.back();
  const Object& o = f.container->as_object();
  more = f.index < o.size();
  if (more) {
    // The key points into the tree, so later reads do not overwrite it as they may with Reader.
    key = o[f.index].first;
    f.key_pending = true;
  }
  return true;
}

// Members left unread are no error here, unlike elements left over in end_array.
bool ValueReader::end_object() {
  stack_.pop_back();
  advance();
  return !failed_;
}

// One step passes a whole subtree, as the tree is already parsed and has no grammar left to check.
bool ValueReader::skip_value() {
  advance();
  return true;
}

namespace {

// A copy in which a repeated key keeps its first place and its last value.
Value without_repeats(const Value& v) {
  if (const Array* a = v.if_array()) {
    Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(without_repeats(e));
    return Value(std::move(out));
  }
  if (const Object* o = v.if_object()) {
    Object out;
    out.reserve(o->size());
    for (const auto& [k, m] : *o) out.insert_or_assign(k, without_repeats(m));
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

bool ValueReader::read_value(Value& out) {
  // A buffered tree may hold repeated keys, which are folded here so that the result follows the
  // same rule as Reader::read_value. The current value must exist.
  out = buffered_ ? without_repeats(*current()) : *current();
  advance();
  return true;
}

// Copies the value as it stands, with any repeated keys.
bool ValueReader::read_buffered(Value& out) {
  out = *current();
  advance();
  return true;
}

bool ValueReader::invalid_type(std::string_view expected) {
  // Taken before advance, after which current would give the next value. The tree itself does not
  // change, so v can still be described.
  const Value* v = current();
  advance();
  return fail(fmt::format("invalid type: {}, expected {}", describe(*v), expected));
}

// Keeps the first message only. A tree has no lines or columns, so none are set.
bool ValueReader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message);
  }
  return false;
}

// error is written only on failure. out may have changed even then: for `1 2` it already holds 1
// when end refuses the rest, so callers must go by the result.
bool parse(std::string_view text, Value& out, Error& error, int max_depth, OutOfRange out_of_range) {
  Reader r(text, max_depth, out_of_range);
  if (r.read_value(out) && r.end()) return true;
  error = r.take_error();
  return false;
}

}  // namespace kit::json
