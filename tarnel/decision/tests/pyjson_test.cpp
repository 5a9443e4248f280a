#include "tarnel/decision/pyjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/json/writer.h"
#include "tables.h"

using kit::json::Array;
using kit::json::Number;
using kit::json::Object;
using kit::json::Value;
namespace pyjson = tarnel::decision::pyjson;

// Every value of the table written by Python's json.dumps in the three forms:
// canonical (compact, sorted, raw UTF-8), default with ensure_ascii, default
// without it.
TEST(PyJson, MatchesPythonOnValueTable) {
  int row = 0;
  for (const auto& c : tables::jsonl("pyjson_values.jsonl")) {
    ++row;
    const Value& input = *c.find("input");
    const std::string shown = kit::json::to_compact(input);
    EXPECT_EQ(pyjson::dumps_canonical(input), c.find("canonical")->as_string()) << "row " << row << ": " << shown;
    EXPECT_EQ(pyjson::dumps(input, true), c.find("ascii")->as_string()) << "row " << row << ": " << shown;
    EXPECT_EQ(pyjson::dumps(input, false), c.find("plain")->as_string()) << "row " << row << ": " << shown;
  }
}

// Python's json text of thousands of doubles: random bit patterns, every
// decade, subnormals, and the neighbours of the notation thresholds.
TEST(PyJson, FloatReprMatchesPythonOnDoubleTable) {
  for (const auto& r : tables::words("float_repr.txt")) {
    ASSERT_EQ(r.size(), 2u);
    const double x = tables::from_bits(r[0]);
    EXPECT_EQ(pyjson::float_repr_upto(16, x), r[1]) << "bits " << r[0];
  }
}

// What the table cannot carry: non-finite numbers inside values (the table's
// JSON cannot hold them) and number kinds built in code.
TEST(PyJson, WritesNonFiniteAndIntegerKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value v(Array{Value(std::nan("")), Value(inf), Value(-inf), Value(Number::from_i64(-3)),
                      Value(Number::from_u64(18446744073709551615u)), Value(3.0), Value(-0.0)});
  EXPECT_EQ(pyjson::dumps(v, true), "[NaN, Infinity, -Infinity, -3, 18446744073709551615, 3.0, -0.0]");
  EXPECT_EQ(pyjson::dumps_canonical(Value(Object{{"x", Value(std::nan(""))}})), R"({"x":NaN})");
}

// A layout's own choice of the four options applies at every depth.
TEST(PyJson, CustomOptionsApplyAtEveryDepth) {
  const Value v(Object{{"b", Value(Array{Value(Object{{"é", 1}, {"a", 2}})})}, {"a", Value(true)}});
  std::string out;
  pyjson::write_value(out, v, {" | ", "=", true, true});
  EXPECT_EQ(out, R"({"a"=true | "b"=[{"a"=2 | "\u00e9"=1}]})");
}

// Bytes that are not UTF-8 (only a Value built in code holds them) become
// U+FFFD, one per bad sequence, and never swallow the next character.
TEST(PyJson, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string_view in, ascii, raw;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       R"("a\ufffdb")",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", R"("\ufffd")", "\"\xEF\xBF\xBD\""},                                              // cut off
      {"\xC0\xAF", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                        // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE2\x82"
       "x",
       R"("\ufffdx")",
       "\"\xEF\xBF\xBD"
       "x\""},
      {"\xEF\xBF\xBD", R"("\ufffd")", "\"\xEF\xBF\xBD\""},  // a genuine U+FFFD
  };
  for (const auto& c : cases) {
    std::string ascii, raw;
    pyjson::write_str(ascii, c.in, true);
    pyjson::write_str(raw, c.in, false);
    EXPECT_EQ(ascii, c.ascii);
    EXPECT_EQ(raw, c.raw);
  }
}
