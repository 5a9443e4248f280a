#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "kit/json/json.h"
#include "kit/text/utf8.h"

using namespace kit::json;

namespace {

Value parsed(std::string_view text) {
  Value v;
  Error e;
  EXPECT_TRUE(parse(text, v, e)) << e.to_string();
  return v;
}

}  // namespace

// Python's json.dumps (ensure_ascii=False) is the reference for both layouts;
// the table and its generator live in tests/data/json.
TEST(JsonWriter, MatchesPythonCompactAndIndented) {
  std::ifstream in(std::string(KIT_TEST_DATA_DIR) + "/json/writer_cases.jsonl");
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    const Value c = parsed(line);
    const Value v = parsed(c.find("input")->as_string());
    EXPECT_EQ(to_compact(v), c.find("compact")->as_string()) << line;
    EXPECT_EQ(to_indented(v), c.find("indented")->as_string()) << line;
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(JsonWriter, DoublesTakeShortestFormWithFractionOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456.789, "123456.789"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(to_compact(Value(d)), want) << want;
  EXPECT_EQ(to_compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_compact(Value(Array{Value(INFINITY), Value(-INFINITY)})), "[null,null]");
}

TEST(JsonWriter, NumbersKeepTheKindTheyWereReadAs) {
  const char* text = R"([0,-0,1.0,-1,18446744073709551615,-9223372036854775808,18446744073709551616,1E2])";
  EXPECT_EQ(to_compact(parsed(text)), "[0,-0.0,1.0,-1,18446744073709551615,-9223372036854775808,1.8446744073709552e19,100.0]");
}

TEST(JsonWriter, IndentedNestsEmptyContainersInline) {
  Value v = parsed(R"({"a":[],"b":{},"c":[{}]})");
  EXPECT_EQ(to_indented(v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    {}\n  ]\n}");
}

TEST(JsonWriter, ValueBuilderMatchesTextWriter) {
  const Value v = parsed(R"({"k":[1,{"x":"y","z":[null,true]}],"n":-2.5})");
  ValueBuilder b;
  write_value(b, v);
  const Value copy = b.take();
  EXPECT_EQ(copy, v);
  EXPECT_EQ(to_compact(copy), to_compact(v));
  EXPECT_EQ(to_json_text_value(v), v);
}

TEST(JsonWriter, RoundTripsThroughText) {
  for (const char* text : {R"({"a":{"b":[1,2.5,"\u0001é"]},"c":null})", R"([[],{},"",0,-0.0,1e-7])"}) {
    const Value v = parsed(text);
    EXPECT_EQ(parsed(to_compact(v)), v) << text;
    EXPECT_EQ(parsed(to_indented(v)), v) << text;
  }
}

// Long strings are scanned many bytes at a time: every byte that needs
// escaping must be found wherever it falls in a block, and bytes at or above
// 0x80 (UTF-8) must pass through.
TEST(JsonWriter, EscapesAtEveryPositionOfLongStrings) {
  const auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == 0x01)
        out += "\\u0001";
      else if (c == 0x1F)
        out += "\\u001f";
      else
        out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  for (const char special : {'"', '\\', '\n', '\x01', '\x1F', '\x20', '\x7F', '\x80', '\xFF'}) {
    for (std::size_t length : {15u, 16u, 17u, 33u, 64u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string s(length, 'a');
        s[at] = special;
        std::string out;
        append_escaped(out, s);
        ASSERT_EQ(out, reference(s)) << int(static_cast<unsigned char>(special)) << " at " << at << " of " << length;
      }
    }
  }
}

// Long strings are escaped in pieces, each given room for its worst case:
// escapes on the seams, and a string that grows sixfold throughout, come
// out as one escape of the whole.
TEST(JsonWriter, EscapesStringsLongerThanOnePiece) {
  std::string seams(3 * 65536 + 5, 'x');
  const std::size_t seam = 65536;
  for (const std::size_t at : {seam - 1, seam, 2 * seam - 1, 2 * seam, seams.size() - 1}) seams[at] = '"';
  std::string expected = "\"";
  for (const char c : seams) expected += c == '"' ? std::string("\\\"") : std::string(1, c);
  std::string out = "{";
  append_escaped(out, seams);
  EXPECT_EQ(out, "{" + expected + "\"");

  const std::string controls(70000, '\x02');
  out.clear();
  append_escaped(out, controls);
  ASSERT_EQ(out.size(), 2 + 6 * controls.size());
  EXPECT_EQ(out.substr(0, 13), "\"\\u0002\\u0002");
  EXPECT_EQ(out.substr(out.size() - 7), "\\u0002\"");
}

// The line-safe form: every character a line reader ends a line at, or a
// terminal acts on, that the plain writer keeps raw becomes an escape, and
// a reader gets the same value back; keys and neighbours of other widths
// pass through.
TEST(JsonWriter, LineSafeFormEscapesC1DelAndLineSeparatorsToTheSameValue) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"a\xc2\x85"
       "b",
       R"("a\u0085b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc2\x80\xc2\x9b\xc2\x9f\x7f", R"("\u0080\u009b\u009f\u007f")"},
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9", "\"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\""},  // kept
      {"\n\x1b", R"("\n\u001b")"},
      {"\xe2\x80", "\"\xe2\x80\""},  // a cut character is no separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const Value v(c.text);
    EXPECT_EQ(to_compact_line_safe(v), c.escaped);
    const Value object(Object{{c.text, Value(Array{v})}});
    const std::string compact = to_compact_line_safe(object);
    EXPECT_EQ(compact, "{" + c.escaped + ":[" + c.escaped + "]}");
    std::string indented = to_indented(object);
    make_line_safe(indented);
    if (kit::text::is_valid_utf8(c.text)) {
      EXPECT_EQ(parsed(compact), object);
      EXPECT_EQ(parsed(indented), object);
    }
  }
}
