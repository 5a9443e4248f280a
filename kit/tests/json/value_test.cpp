#include <gtest/gtest.h>

#include "kit/json/json.h"

using namespace kit::json;

namespace {

std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

}  // namespace

TEST(JsonValue, RepeatedKeyKeepsFirstPlaceAndLaterValue) {
  Value v;
  Error e;
  ASSERT_TRUE(parse(R"({"a":1,"b":2,"a":3})", v, e));
  EXPECT_EQ(to_compact(v), R"({"a":3,"b":2})");
}

// The reader finds repeats by a scan in small objects and by the object's
// index past sixteen members; a repeat on each side of that switch, nested
// objects between them, and the buffered form that keeps every repeat.
TEST(JsonValue, RepeatedKeysAcrossTheSmallObjectLimit) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + "},";
  text += R"("k3":"small","k18":"large","k0":[1,{"k0":0,"k0":2}]})";
  Value v;
  Error e;
  ASSERT_TRUE(parse(text, v, e)) << e.to_string();
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 20u);
  EXPECT_EQ(o[3].first, "k3");
  EXPECT_EQ(o[3].second, Value("small"));
  EXPECT_EQ(o[18].second, Value("large"));
  EXPECT_EQ(to_compact(o[0].second), R"([1,{"k0":2}])");
  EXPECT_EQ(to_compact(o[19].second), R"({"n":19})");
  EXPECT_EQ(o.find("k18"), &o[18].second);

  // Found by fuzzing: the empty key was never seen as a repeat, so each one
  // added a member, and past sixteen the first took the last value.
  std::string empties = R"({"s":0)";
  for (int i = 1; i <= 20; ++i) empties += R"(,"":)" + std::to_string(i);
  ASSERT_TRUE(parse(empties + "}", v, e)) << e.to_string();
  EXPECT_EQ(to_compact(v), R"({"s":0,"":20})");
  ASSERT_TRUE(parse(R"({"":1,"":"two"})", v, e));
  EXPECT_EQ(to_compact(v), R"({"":"two"})");

  // A failure deep inside leaves nothing behind for the next read.
  Reader r(R"([{"a":[1,{"b":2,"c":}]}] {"x":1})");
  Value bad;
  EXPECT_FALSE(r.read_value(bad));
  Value good;
  EXPECT_TRUE(parse(R"({"x":[1,2],"y":{"z":3}})", good, e));
  EXPECT_EQ(to_compact(good), R"({"x":[1,2],"y":{"z":3}})");
}

TEST(JsonValue, EraseMovesLastMemberIntoTheGap) {
  Object o{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  EXPECT_TRUE(o.erase("b"));
  EXPECT_EQ(keys(o), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_FALSE(o.erase("zz"));
  EXPECT_TRUE(o.erase_ordered("a"));
  EXPECT_EQ(keys(o), (std::vector<std::string>{"d", "c"}));
  EXPECT_TRUE(o.erase("c"));  // the last member itself
  EXPECT_EQ(keys(o), (std::vector<std::string>{"d"}));
}

// Large objects switch to a hash index; it must stay right across growth,
// removal and re-insertion.
TEST(JsonValue, LargeObjectLookupsSurviveEdits) {
  Object o;
  for (int i = 0; i < 1000; ++i) o.insert_or_assign("k" + std::to_string(i), i);
  o.insert_or_assign("k500", "again");
  EXPECT_EQ(o.size(), 1000u);
  EXPECT_EQ(o[500].second, Value("again"));
  EXPECT_TRUE(o.erase("k10"));
  EXPECT_EQ(o.find("k10"), nullptr);
  ASSERT_NE(o.find("k999"), nullptr);
  EXPECT_EQ(*o.find("k999"), Value(999));
  EXPECT_EQ(o[10].first, "k999");  // swapped into the gap
  o["k10"] = true;
  EXPECT_EQ(o.members().back().first, "k10");
  for (int i = 0; i < 1000; ++i) ASSERT_NE(o.find("k" + std::to_string(i)), nullptr) << i;
}

TEST(JsonValue, ReadingManyRepeatedKeysStaysLinear) {
  std::string text = "{";
  for (int i = 0; i < 120000; ++i) text += "\"k" + std::to_string(i % 40000) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  Value v;
  Error e;
  ASSERT_TRUE(parse(text, v, e)) << e.to_string();
  EXPECT_EQ(v.as_object().size(), 40000u);
  EXPECT_EQ(*v.find("k0"), Value(80000));
}

TEST(JsonValue, DeepCopyKeepsKindsAndOrder) {
  Value v;
  Error e;
  ASSERT_TRUE(parse(R"({"z":[1,-1,1.0],"a":{"y":null,"b":"s"}})", v, e));
  const Value copy = to_json_text_value(v);
  EXPECT_EQ(copy, v);
  EXPECT_EQ(to_compact(copy), R"({"z":[1,-1,1.0],"a":{"y":null,"b":"s"}})");
  EXPECT_TRUE(copy.find("z")->as_array()[0].as_number().is_u64());
  EXPECT_TRUE(copy.find("z")->as_array()[1].as_number().is_i64());
  EXPECT_TRUE(copy.find("z")->as_array()[2].as_number().is_double());
  EXPECT_EQ(to_json_array({Value(1), Value("x")}), Value(Array{Value(1), Value("x")}));
}
