// Reader cases the reference corpus cannot hold: raw bytes that are not
// UTF-8, very deep input, and limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kit/json/json.h"

using namespace kit::json;

namespace {

std::string read_error(std::string_view text) {
  Value v;
  Error e;
  if (parse(text, v, e)) return "ok";
  return e.to_string();
}

}  // namespace

TEST(JsonReader, RefusesInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xc0\x80\"", "invalid unicode code point at line 1 column 6"},          // overlong NUL
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},        // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},    // past U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},            // cut short
      {"[\"ok\\n\xff\"]", "invalid unicode code point at line 1 column 8"},         // after an escape
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                      // a BOM is not white space
      {"[1,\xff]", "expected value at line 1 column 4"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << text;
  EXPECT_EQ(read_error("\"\xe2\x82\xac \xf0\x9f\x98\x80\""), "ok");
}

// Long strings are scanned a block at a time with a byte-at-a-time tail; a
// byte that needs a look must give the same outcome at every offset from a
// block boundary and whether or not more text follows the string.
TEST(JsonReader, StringBytesGiveTheSameOutcomeAtEveryOffset) {
  struct Kind {
    std::string bytes;     // placed after `pad` plain bytes
    std::string expected;  // with COL for the column, or "ok"
    int column_after_pad;  // the column relative to the pad
  };
  const Kind kinds[] = {
      {"\xff", "invalid unicode code point at line 1 column COL", 1 + 1 + 4},  // past the closing quote
      {"\xe2\x82", "invalid unicode code point at line 1 column COL", 1 + 2 + 4},
      {"\xe2\x82\\n", "invalid unicode code point at line 1 column COL", 1 + 2},  // at the escape
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column COL", 2},
      {"\xff\x1f", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column COL", 3},
      {"\\q", "invalid escape at line 1 column COL", 3},
      {"\xe2\x82\xac\xf0\x9f\x98\x80\\n\\u00e9", "ok", 0},
  };
  for (const Kind& k : kinds)
    for (int pad = 0; pad < 40; ++pad)
      for (const char* after : {"", "                                "}) {
        const std::string text = "\"" + std::string(static_cast<std::size_t>(pad), 'a') + k.bytes + "bcd\"" + after;
        std::string want = k.expected;
        if (auto at = want.find("COL"); at != std::string::npos)
          want.replace(at, 3, std::to_string(pad + k.column_after_pad));
        EXPECT_EQ(read_error(text), want) << "pad " << pad << " bytes " << k.bytes;
      }
  // An unterminated string ends the text wherever it is cut.
  for (int n = 1; n < 40; ++n)
    EXPECT_EQ(read_error("\"" + std::string(static_cast<std::size_t>(n), 'x')),
              "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
}

// Short decimal numbers take a multiply-or-divide path; every result must be
// bit-identical to a full conversion.
TEST(JsonReader, DecimalNumbersConvertExactly) {
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 20000; ++i) {
    std::string t = (next() % 4 == 0) ? "-" : "";
    const int int_digits = 1 + static_cast<int>(next() % 17);
    t += static_cast<char>('1' + next() % 9);
    for (int d = 1; d < int_digits; ++d) t += static_cast<char>('0' + next() % 10);
    const int frac_digits = static_cast<int>(next() % 12);
    if (frac_digits > 0 || next() % 2) {
      t += '.';
      for (int d = 0; d <= frac_digits; ++d) t += static_cast<char>('0' + next() % 10);
    }
    if (next() % 3 == 0) t += "e" + std::string(next() % 2 ? "-" : "") + std::to_string(next() % 30);
    Value v;
    Error e;
    ASSERT_TRUE(parse(t, v, e)) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    const double got = v.as_number().as_double();
    ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << t;
  }
  for (const char* t : {"0.0", "-0.0", "1e22", "1e23", "9007199254740993.0", "0.1e-22", "123456789012345678e-5"}) {
    Value v;
    Error e;
    ASSERT_TRUE(parse(t, v, e)) << t;
    const double want = std::strtod(t, nullptr);
    const double got = v.as_number().f64();
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << t;
  }
}

TEST(JsonReader, NestingLimitIs127Levels) {
  EXPECT_EQ(read_error(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(read_error(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(read_error(objects + "1" + std::string(128, '}')), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SixteenMebibytesOfOpenBracketsFailCleanly) {
  const std::string text(16u << 20, '[');
  EXPECT_EQ(read_error(text), "recursion limit exceeded at line 1 column 128");
  // A record reader stops at the same limit.
  auto r = from_text<std::vector<Value>>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonReader, ReadsKindsExactly) {
  Value v;
  Error e;
  ASSERT_TRUE(parse(R"([18446744073709551615,-9223372036854775808,-0,0.5,"\ud83d\ude00"])", v, e));
  const auto& a = v.as_array();
  EXPECT_EQ(a[0].as_number().u64(), 18446744073709551615ull);
  EXPECT_EQ(a[1].as_number().i64(), INT64_MIN);
  EXPECT_TRUE(a[2].as_number().is_double());
  EXPECT_TRUE(std::signbit(a[2].as_number().f64()));
  EXPECT_EQ(a[3].as_number().f64(), 0.5);
  EXPECT_EQ(a[4].as_string(), "\xf0\x9f\x98\x80");
}

// Past the double range a number is refused by default and read as the
// infinity of its sign where asked, by both ways of overflowing (a large
// exponent, an exponent past 32 bits); what stays in range reads the same
// either way, and a text that is no number fails with the same message.
TEST(JsonReader, NumbersPastTheDoubleRangeReadAsInfinityWhereAsked) {
  const double inf = HUGE_VAL;
  struct Case {
    std::string_view text;
    std::optional<double> read;  // in infinity mode; none: the same error as by default
  };
  const Case cases[] = {
      {"1e400", inf},
      {"1E400", inf},
      {"-1e400", -inf},
      {"1.5e+309", inf},
      {"17976931348623159e292", inf},
      {"0.000001e99999999999", inf},
      {"-7e99999999999999999999", -inf},
      {"1e-400", 0.0},
      {"0e99999999999", 0.0},
      {"-0e400", -0.0},
      {"1e308", 1e308},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1e", std::nullopt},
      {"-", std::nullopt},
      {"01e400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::string text = "[" + std::string(c.text) + ",7]";
    Value strict, lenient;
    Error strict_error, lenient_error;
    const bool strict_ok = parse(text, strict, strict_error);
    const bool lenient_ok = parse(text, lenient, lenient_error, kMaxDepth, OutOfRange::infinity);
    if (!c.read) {
      ASSERT_FALSE(lenient_ok);
      ASSERT_FALSE(strict_ok);
      EXPECT_EQ(lenient_error.to_string(), strict_error.to_string());
      continue;
    }
    ASSERT_TRUE(lenient_ok) << lenient_error.to_string();
    const double got = lenient.as_array()[0].as_number().f64();
    EXPECT_EQ(got, *c.read);
    EXPECT_EQ(std::signbit(got), std::signbit(*c.read));
    EXPECT_EQ(lenient.as_array()[1].as_number().u64(), 7u);
    if (std::isinf(*c.read)) {
      ASSERT_FALSE(strict_ok);
      EXPECT_EQ(strict_error.message, "number out of range");
    } else {
      ASSERT_TRUE(strict_ok);
      EXPECT_EQ(to_compact(strict), to_compact(lenient));
    }
  }
  // The number's own text, for a value that goes back as it came.
  Reader r("1E400", kMaxDepth, OutOfRange::infinity);
  Next next;
  Number n;
  std::string_view got;
  ASSERT_TRUE(r.peek(next) && r.read_number_text(n, got) && r.end());
  EXPECT_EQ(got, "1E400");
  EXPECT_EQ(n.f64(), inf);
}

// A number's text comes back as it stands, white space around it left out,
// whatever the Number read from it could hold.
TEST(JsonReader, NumberTextIsTheInputsOwn) {
  const char* const texts[] = {"0",
                               "18446744073709551616",
                               "-9223372036854775809",
                               "123456789012345678901234567890",
                               "-0",
                               "1.50",
                               "1E+2",
                               "0.1e-0",
                               "-0.0",
                               "1e-400",
                               "2.5e0001"};
  for (std::string_view want : texts) {
    const std::string text = "[ \t" + std::string(want) + "\n,7]";
    Reader r(text);
    Next next;
    bool more = false;
    Number n, seven;
    std::string_view got, seven_text;
    ASSERT_TRUE(r.begin_array() && r.next_element(more) && r.peek(next)) << want;
    ASSERT_EQ(next, Next::number);
    ASSERT_TRUE(r.read_number_text(n, got)) << want;
    EXPECT_EQ(got, want);
    // The reader goes on where the number ended.
    ASSERT_TRUE(r.next_element(more) && more && r.peek(next) && r.read_number_text(seven, seven_text));
    EXPECT_EQ(seven_text, "7");
    EXPECT_TRUE(r.next_element(more) && !more && r.end_array() && r.end()) << want;
  }
  // Out of range is refused as read_number refuses it.
  Reader r("1e400");
  Next next;
  Number n;
  std::string_view got;
  ASSERT_TRUE(r.peek(next));
  EXPECT_FALSE(r.read_number_text(n, got));
  EXPECT_EQ(r.error().to_string(), "number out of range at line 1 column 5");
}

TEST(JsonReader, ValueReaderCarriesNoPosition) {
  Value v;
  Error e;
  ASSERT_TRUE(parse(R"({"a":[1,2,3]})", v, e));
  auto r = from_value<std::map<std::string, std::vector<std::string>>>(v);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().has_position());
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `1`, expected a string");
}
