// Reader cases the reference corpus cannot hold: raw bytes that are not
// UTF-8, very deep input, and limits.
#include <gtest/gtest.h>

#include <cmath>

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

TEST(JsonReader, ValueReaderCarriesNoPosition) {
  Value v;
  Error e;
  ASSERT_TRUE(parse(R"({"a":[1,2,3]})", v, e));
  auto r = from_value<std::map<std::string, std::vector<std::string>>>(v);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().has_position());
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `1`, expected a string");
}
